#pragma once

#include <QCoro/QCoroTask>
#include <QNetworkRequest>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

class QNetworkAccessManager;
class QNetworkReply;

namespace ModelHub {

// One file to bring into the cache: fetched into `incompletePath`, checked, then renamed to
// `blobPath`.
struct BlobDownload {
    QNetworkRequest request;  // the file's resolve address with the session's settings
    QString fileName;         // the repository path, for messages
    QString incompletePath;
    QString blobPath;
    qint64 size = 0;
    std::optional<QString> sha256;
    std::chrono::milliseconds resourceTimeout = std::chrono::hours(24);  // for the whole transfer
};

// Receives the number of bytes of the file that are on disk so far, resumed bytes included.
using BlobProgress = std::function<void(qint64 bytesOnDisk)>;

// Streams the body to disk as it arrives, resuming a leftover .incomplete file with a Range
// request. Redirects are followed only to HTTPS addresses. A file of the wrong size or checksum
// is deleted and reported; an interrupted or cancelled transfer keeps its bytes for the next try.
// A silence longer than the request's transfer time-out ends in HubError::timedOut.
// Throws HubError or CancellationError.
QCoro::Task<void> downloadBlob(QNetworkAccessManager& manager, BlobDownload blob, BlobProgress progress,
                               std::stop_token stop);

// Whether a finished reply was aborted by the network layer itself, which it does only when the
// request's transfer time-out passes with no bytes arriving. Valid once every abort of the
// caller's own (cancellation, its own checks) has been ruled out.
bool isSilenceAbort(const QNetworkReply& reply);

}  // namespace ModelHub

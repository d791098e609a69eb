#pragma once

#include <QCoro/QCoroTask>
#include <QNetworkRequest>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

class QNetworkAccessManager;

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
    std::chrono::seconds resourceTimeout{86400};
};

// Receives the number of bytes of the file that are on disk so far, resumed bytes included.
using BlobProgress = std::function<void(qint64 bytesOnDisk)>;

// Streams the body to disk as it arrives, resuming a leftover .incomplete file with a Range
// request. Redirects are followed only to HTTPS addresses. A file of the wrong size or checksum
// is deleted and reported; an interrupted or cancelled transfer keeps its bytes for the next try.
// Throws HubError or CancellationError.
QCoro::Task<void> downloadBlob(QNetworkAccessManager& manager, BlobDownload blob, BlobProgress progress,
                               std::stop_token stop);

}  // namespace ModelHub

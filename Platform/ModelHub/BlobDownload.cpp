#include "Platform/ModelHub/BlobDownload.h"

#include "Platform/Foundation/CancellationError.h"
#include "Platform/ModelHub/GrowingFileHasher.h"
#include "Platform/ModelHub/HubError.h"
#include "Platform/ModelHub/RedirectTarget.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroNetworkReply>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <memory>

namespace ModelHub {

namespace {

constexpr qint64 readBufferBytes = 2 * 1024 * 1024;

// What one transfer has put on disk and what it decided about the peer's answer.
struct Transfer {
    QFile file;
    qint64 written = 0;
    std::unique_ptr<GrowingFileHasher> hasher;
    std::optional<HubError> failure;  // set by our own checks, which then abort the reply
    bool discardPartial = false;      // the bytes on disk are not worth resuming
    bool statusChecked = false;
    bool timedOut = false;

    void restartHashing()
    {
        if (hasher)
            hasher = std::make_unique<GrowingFileHasher>(file.fileName());
    }
};

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const
    {
        reply->disconnect();
        if (!reply->isFinished())
            reply->abort();
        reply->deleteLater();
    }
};

// Aborting inside one of the reply's own signals would resume the awaiting coroutine there;
// a queued abort lets the signal return first.
void abortLater(QNetworkReply* reply)
{
    QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
}

std::optional<qint64> contentRangeStart(const QByteArray& header)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("bytes (\\d+)-(\\d+)/(\\d+|\\*)")));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(header.trimmed()));
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toLongLong();
}

class Receiver {
public:
    Receiver(const BlobDownload& blob, Transfer& transfer, const BlobProgress& progress, QNetworkReply* reply,
             qint64 resumedFrom)
        : blob(blob), transfer(transfer), progress(progress), reply(reply), resumedFrom(resumedFrom)
    {
    }

    void fail(HubError error, bool discardPartial)
    {
        if (!transfer.failure) {
            transfer.failure = std::move(error);
            transfer.discardPartial = discardPartial;
        }
        abortLater(reply);
    }

    // Decides once, from the final response's status, whether its body continues the bytes on
    // disk, replaces them, or is an error page.
    bool acceptStatus()
    {
        if (transfer.statusChecked)
            return true;
        if (isRedirect())
            return false;  // receive() follows it
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        transfer.statusChecked = true;
        if (status == 206) {
            if (contentRangeStart(reply->rawHeader("Content-Range")) != resumedFrom) {
                fail(HubError::invalidResponse(QStringLiteral("a partial answer for “%1” that does not continue the file.")
                                                   .arg(blob.fileName)),
                     true);
                return false;
            }
            return true;
        }
        if (status == 200) {
            if (transfer.written > 0) {  // the server sends the whole file again
                transfer.file.resize(0);
                transfer.written = 0;
                transfer.restartHashing();
                progress(0);
            }
            return true;
        }
        fail(HubError::httpStatus(blob.fileName, status), false);
        return false;
    }

    void onReadyRead()
    {
        if (transfer.failure)
            return;
        if (isRedirect()) {
            // Of no use, but read all the same: left in the reply's bounded buffer it would stall
            // the answer before it ends.
            reply->skip(reply->bytesAvailable());
            return;
        }
        if (!acceptStatus())
            return;
        while (reply->bytesAvailable() > 0 && !transfer.failure) {
            const QByteArray data = reply->read(1 << 20);
            if (transfer.written + data.size() > blob.size) {
                fail(HubError::sizeMismatch(blob.fileName, blob.size, transfer.written + data.size()), true);
                return;
            }
            if (transfer.file.write(data) != data.size()) {
                fail(HubError::fileSystem(transfer.file.fileName(), transfer.file.errorString()), false);
                return;
            }
            transfer.written += data.size();
            if (transfer.hasher)
                transfer.hasher->advance(transfer.written);
            progress(transfer.written);
        }
    }

private:
    bool isRedirect() const
    {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        return status >= 300 && status < 400;
    }

    const BlobDownload& blob;
    Transfer& transfer;
    const BlobProgress& progress;
    QNetworkReply* reply;
    qint64 resumedFrom;
};

// One request of the transfer: writes a final answer's body to disk, or returns where a
// redirect points.
QCoro::Task<std::optional<QUrl>> receiveHop(QNetworkAccessManager& manager, const QNetworkRequest& request,
                                            const BlobDownload& blob, Transfer& transfer, const BlobProgress& progress,
                                            int redirectsSoFar, QTimer& deadline, std::stop_token stop)
{
    const qint64 resumedFrom = transfer.written;
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(manager.get(request));
    QNetworkReply* const replyPointer = reply.get();
    // Flow control: when the disk falls behind, the socket waits instead of memory filling up.
    replyPointer->setReadBufferSize(readBufferBytes);
    Receiver receiver(blob, transfer, progress, replyPointer, resumedFrom);
    QObject::connect(replyPointer, &QNetworkReply::readyRead, replyPointer, [&receiver] { receiver.onReadyRead(); });
    QObject::connect(&deadline, &QTimer::timeout, replyPointer, [&transfer, replyPointer] {
        transfer.timedOut = true;
        abortLater(replyPointer);
    });
    // Declared after the reply, so it is gone before the reply is.
    const std::stop_callback onStop(stop, [replyPointer] { abortLater(replyPointer); });

    co_await qCoro(replyPointer).waitForFinished();

    throwIfCancelled(stop);
    if (transfer.failure)
        throw *transfer.failure;
    if (transfer.timedOut)
        throw HubError::timedOut(blob.fileName);
    if (const std::optional<QUrl> next = redirectTarget(*replyPointer, redirectsSoFar, blob.fileName))
        co_return next;
    if (replyPointer->error() == QNetworkReply::NoError) {
        receiver.onReadyRead();  // whatever arrived with the end of the body
        if (transfer.failure)
            throw *transfer.failure;
    }
    if (replyPointer->error() != QNetworkReply::NoError) {
        const int status = replyPointer->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 400)
            throw HubError::httpStatus(blob.fileName, status);
        if (isSilenceAbort(*replyPointer))
            throw HubError::timedOut(blob.fileName);
        throw HubError::network(blob.fileName, replyPointer->errorString());
    }
    if (!receiver.acceptStatus()) {
        if (transfer.failure)
            throw *transfer.failure;
        throw HubError::httpStatus(blob.fileName, replyPointer->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    }
    co_return std::nullopt;
}

QCoro::Task<void> receive(QNetworkAccessManager& manager, const BlobDownload& blob, Transfer& transfer,
                          const BlobProgress& progress, std::stop_token stop)
{
    QNetworkRequest request = blob.request;
    if (transfer.written > 0)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(transfer.written) + '-');

    // One deadline for the whole transfer, redirects included.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::VeryCoarseTimer);
    deadline.start(std::chrono::duration_cast<std::chrono::milliseconds>(blob.resourceTimeout));

    for (int redirects = 0;; ++redirects) {
        // Named outside the co_await: GCC 12 destroys temporaries of a co_await expression twice.
        QCoro::Task<std::optional<QUrl>> hop =
            receiveHop(manager, request, blob, transfer, progress, redirects, deadline, stop);
        const std::optional<QUrl> next = co_await hop;
        if (!next)
            co_return;
        request.setUrl(*next);
    }
}

void removeFile(const QString& path)
{
    QFile::remove(path);
}

}  // namespace

bool isSilenceAbort(const QNetworkReply& reply)
{
    return reply.error() == QNetworkReply::OperationCanceledError || reply.error() == QNetworkReply::TimeoutError;
}

QCoro::Task<void> downloadBlob(QNetworkAccessManager& manager, BlobDownload blob, BlobProgress progress,
                               std::stop_token stop)
{
    throwIfCancelled(stop);
    Transfer transfer;
    const QFileInfo leftover(blob.incompletePath);
    if (leftover.exists() && leftover.size() > blob.size)
        removeFile(blob.incompletePath);
    transfer.file.setFileName(blob.incompletePath);
    if (!transfer.file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        throw HubError::fileSystem(blob.incompletePath, transfer.file.errorString());
    transfer.written = transfer.file.size();
    if (blob.sha256) {
        transfer.hasher = std::make_unique<GrowingFileHasher>(blob.incompletePath);
        transfer.hasher->advance(transfer.written);
    }
    progress(transfer.written);

    try {
        if (transfer.written < blob.size) {
            // Named outside the co_await: GCC 12 destroys temporaries of a co_await expression twice.
            QCoro::Task<void> receiving = receive(manager, blob, transfer, progress, stop);
            co_await receiving;
        }
    } catch (...) {
        transfer.file.close();
        if (transfer.discardPartial)
            removeFile(blob.incompletePath);
        throw;
    }
    transfer.file.close();

    if (transfer.written != blob.size) {
        removeFile(blob.incompletePath);
        throw HubError::sizeMismatch(blob.fileName, blob.size, transfer.written);
    }
    if (transfer.hasher) {
        QFuture<QString> hashing = transfer.hasher->finish(blob.size);
        const QString digest = co_await hashing;
        throwIfCancelled(stop);
        if (digest != *blob.sha256) {
            removeFile(blob.incompletePath);
            throw HubError::checksumMismatch(blob.fileName);
        }
    }
    if (std::rename(QFile::encodeName(blob.incompletePath).constData(), QFile::encodeName(blob.blobPath).constData()) != 0)
        throw HubError::fileSystem(blob.blobPath, QString::fromStdString(std::generic_category().message(errno)));
}

}  // namespace ModelHub

#include "QuillmoorMac/Workspace/HistoryFileLock.h"

#include "BrisfellCore/FileSystemError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

HistoryFileLock::HistoryFileLock(const QString& historyFile, Deadline deadline)
{
    const QString path = lockFilePath(historyFile);
    const QByteArray name = QFile::encodeName(path);
    // Close-on-exec: a child process that inherited the descriptor would keep the lock alive.
    descriptor = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        // A lock file that exists can be locked through a read-only descriptor too, which is all
        // a folder that refuses writing still allows.
        const int failure = errno;
        descriptor = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0)
            throw FileSystemError::fromErrno(path, failure);
    }
    // Asked without blocking and again every few milliseconds: a blocking request could not be
    // given up at the deadline. The lock is held for milliseconds at a time.
    constexpr auto retryInterval = std::chrono::milliseconds(10);
    while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        const int failure = errno;
        if (failure == EINTR)
            continue;
        const auto now = std::chrono::steady_clock::now();
        if (failure != EWOULDBLOCK || now >= deadline) {
            ::close(descriptor);
            if (failure != EWOULDBLOCK)
                throw FileSystemError::fromErrno(path, failure);
            throw FileSystemError(
                path, EWOULDBLOCK,
                QStringLiteral("Another program holds the lock “%1” on the history file and did not release it in time.")
                    .arg(path));
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(retryInterval, deadline - now));
    }
}

std::optional<HistoryFileLock> HistoryFileLock::ifAvailable(const QString& historyFile, Deadline deadline)
{
    try {
        return std::optional<HistoryFileLock>(std::in_place, historyFile, deadline);
    } catch (const FileSystemError&) {
        return std::nullopt;
    }
}

HistoryFileLock::~HistoryFileLock()
{
    if (descriptor >= 0)
        ::close(descriptor);  // releases the lock
}

HistoryFileLock::HistoryFileLock(HistoryFileLock&& other) noexcept : descriptor(other.descriptor)
{
    other.descriptor = -1;
}

QString HistoryFileLock::lockFilePath(const QString& historyFile)
{
    const QFileInfo info(historyFile);
    return info.absoluteDir().filePath(QLatin1Char('.') + info.completeBaseName() + QStringLiteral(".lock"));
}

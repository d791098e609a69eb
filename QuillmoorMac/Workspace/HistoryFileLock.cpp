#include "QuillmoorMac/Workspace/HistoryFileLock.h"

#include "BrisfellCore/FileSystemError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

HistoryFileLock::HistoryFileLock(const QString& historyFile)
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
    while (::flock(descriptor, LOCK_EX) != 0) {
        if (errno == EINTR)
            continue;
        const int failure = errno;
        ::close(descriptor);
        throw FileSystemError::fromErrno(path, failure);
    }
}

std::optional<HistoryFileLock> HistoryFileLock::ifAvailable(const QString& historyFile)
{
    try {
        return std::optional<HistoryFileLock>(std::in_place, historyFile);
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

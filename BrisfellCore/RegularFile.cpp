/*
 * Opens and reads image files only when they are regular files, and maps failures to the
 * pipeline's error types. open checks the file type on the descriptor itself, and openImage adds a
 * size check. readImage hands the descriptor to a QFile, which readOpened drains under the same
 * size limit.
 */
#include "BrisfellCore/RegularFile.h"

#include "BrisfellCore/BrisfellPipelineError.h"
#include "BrisfellCore/FileSystemError.h"

#include <QFile>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace RegularFile {

void require(const QString& path, const struct stat& attributes)
{
    // Directories and sockets get errno-style errors; any other non-regular type, such as a FIFO
    // or a device, is reported as an unreadable image.
    if (S_ISREG(attributes.st_mode))
        return;
    if (S_ISDIR(attributes.st_mode))
        throw FileSystemError::fromErrno(path, EISDIR);
    if (S_ISSOCK(attributes.st_mode))
        throw FileSystemError::fromErrno(path, ENXIO);
    throw BrisfellPipelineError(BrisfellPipelineError::Case::imageUnreadable);
}

int open(const QString& path)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the type is then checked on
    // the open descriptor rather than on the path.
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0)
        return -1;
    struct stat attributes {};
    if (::fstat(descriptor, &attributes) != 0) {
        const int code = errno;
        ::close(descriptor);
        // Restores errno after close, so the caller sees the fstat failure.
        errno = code;
        return -1;
    }
    if (!S_ISREG(attributes.st_mode)) {
        ::close(descriptor);
        // Throws for every non-regular type, so this branch never reaches the return.
        require(path, attributes);
    }
    return descriptor;
}

int openImage(const QString& path, qint64 sizeLimit)
{
    const int descriptor = open(path);
    if (descriptor < 0)
        throw FileSystemError::fromErrno(path, errno);
    struct stat attributes {};
    if (::fstat(descriptor, &attributes) != 0) {
        const int code = errno;
        ::close(descriptor);
        throw FileSystemError::fromErrno(path, code);
    }
    // Rejects by the size on disk before any byte is read; the caller owns the returned
    // descriptor.
    if (qint64(attributes.st_size) > sizeLimit) {
        ::close(descriptor);
        throw BrisfellPipelineError::imageTooLarge(qint64(attributes.st_size));
    }
    return descriptor;
}

QByteArray readImage(const QString& path, qint64 sizeLimit)
{
    const int descriptor = openImage(path, sizeLimit);
    QFile file;
    // With AutoCloseHandle the QFile closes the descriptor itself; only a failed open needs the
    // manual close.
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        throw FileSystemError::fromErrno(path, EIO);
    }
    return readOpened(file, path, sizeLimit);
}

QByteArray readOpened(QFileDevice& file, const QString& path, qint64 sizeLimit)
{
    QByteArray bytes;
    bytes.reserve(std::clamp<qint64>(file.size() - file.pos(), 0, sizeLimit));
    // Read in pieces up to one byte past the limit, which tells a file that grew since it was
    // opened, so a file growing without end is never read to its end.
    constexpr qint64 piece = 1 << 20;
    // With a limit of 10 the first read asks for 11 bytes; a 12-byte file yields 11, the loop
    // stops, and imageTooLarge reports 11, not the file's full size.
    while (bytes.size() <= sizeLimit) {
        const QByteArray read = file.read(std::min(piece, sizeLimit + 1 - bytes.size()));
        if (file.error() != QFileDevice::NoError)
            throw FileSystemError(path, EIO, file.errorString());
        if (read.isEmpty())
            break;
        bytes += read;
    }
    if (bytes.size() > sizeLimit)
        throw BrisfellPipelineError::imageTooLarge(bytes.size());
    return bytes;
}

}  // namespace RegularFile

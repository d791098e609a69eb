/*
 * Writes a file by filling a hidden temporary beside it and renaming it over the target, so
 * readers see either the old contents or the new ones, and creates folder chains one component at
 * a time. Both throw FileSystemError built from errno, naming the path that failed.
 */
#include "QuillmoorMac/Workspace/AtomicFileWriter.h"

#include "BrisfellCore/FileSystemError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace AtomicFileWriter {

namespace {

// The process's umask, read without changing it (umask() itself would race other threads).
mode_t currentUmask()
{
    // Reads the Umask line of Linux's /proc/self/status, an octal such as 0022; when the file
    // cannot be read, 022 is assumed.
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("Umask:"))
                return mode_t(line.mid(6).trimmed().toUInt(nullptr, 8));
    }
    return 022;
}

[[noreturn]] void fail(const QString& path, int errnoValue)
{
    throw FileSystemError::fromErrno(path, errnoValue);
}

bool writeAll(int descriptor, const QByteArray& data)
{
    const char* cursor = data.constData();
    qsizetype remaining = data.size();
    while (remaining > 0) {
        // write may store fewer bytes than asked, so the loop advances by what it reports until
        // nothing remains.
        const ssize_t written = ::write(descriptor, cursor, size_t(remaining));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        cursor += written;
        remaining -= written;
    }
    return true;
}

}  // namespace

void write(const QString& path, const QByteArray& data)
{
    const QFileInfo target(path);
    const QByteArray folder = QFile::encodeName(target.absolutePath());
    const QByteArray finalName = QFile::encodeName(target.absoluteFilePath());
    // For "notes.txt" this is "<folder>/.notes.txt.XXXXXX"; staying in the same folder keeps the
    // rename on one file system.
    QByteArray temporaryName = folder + "/." + QFile::encodeName(target.fileName()) + ".XXXXXX";

    const int descriptor = ::mkostemp(temporaryName.data(), O_CLOEXEC);
    if (descriptor < 0)
        fail(path, errno);

    struct stat existing {};
    // An existing target keeps its permission bits; a new file gets 0666 less the umask, so umask
    // 022 gives 0644 instead of mkostemp's 0600.
    const mode_t mode = ::stat(finalName.constData(), &existing) == 0 ? (existing.st_mode & 07777)
                                                                      : mode_t(0666 & ~currentUmask());
    bool done = ::fchmod(descriptor, mode) == 0 && writeAll(descriptor, data) && ::fsync(descriptor) == 0;
    // errno is captured at once so the close and unlink below cannot overwrite the first failure.
    int failure = done ? 0 : errno;
    if (::close(descriptor) != 0 && done) {
        done = false;
        failure = errno;
    }
    if (done && ::rename(temporaryName.constData(), finalName.constData()) != 0) {
        done = false;
        failure = errno;
    }
    // On any failure the temporary is removed and the target is left untouched.
    if (!done) {
        ::unlink(temporaryName.constData());
        fail(path, failure);
    }
    // The rename itself lives in the folder; flushing it makes the new name survive a power cut.
    const int folderDescriptor = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderDescriptor >= 0) {
        ::fsync(folderDescriptor);
        ::close(folderDescriptor);
    }
}

void createFolder(const QString& path)
{
    const QByteArray absolute = QFile::encodeName(QDir(path).absolutePath());
    // Walk from the root so the error names the first component that could not be made.
    QByteArray prefix;
    for (const QByteArray& component : absolute.split('/')) {
        if (component.isEmpty())
            continue;
        prefix += '/' + component;
        // Mode 0777 is further narrowed by the umask.
        if (::mkdir(prefix.constData(), 0777) == 0)
            continue;
        const int failure = errno;
        struct stat info {};
        if (failure == EEXIST && ::stat(prefix.constData(), &info) == 0 && S_ISDIR(info.st_mode))
            continue;
        // Something other than a folder holds the name, so it is reported as ENOTDIR.
        if (failure == EEXIST)
            fail(QFile::decodeName(prefix), ENOTDIR);
        if (::stat(prefix.constData(), &info) == 0 && S_ISDIR(info.st_mode))
            continue;  // exists but mkdir was refused (a read-only parent): nothing to create
        fail(QFile::decodeName(prefix), failure);
    }
}

}  // namespace AtomicFileWriter

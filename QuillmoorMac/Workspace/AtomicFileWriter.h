#pragma once

#include <QByteArray>
#include <QString>

// Replaces a file's contents so that a reader, a crash or a power cut sees either the old
// contents or the new, never a mix: the data goes to a temporary file in the same folder,
// is flushed to the disk, and then renamed over the target; the folder is flushed too.
namespace AtomicFileWriter {

// Throws FileSystemError (with the system's errno) and leaves any existing file intact.
// A new file gets the permissions the process's umask allows; a replaced file keeps its own.
void write(const QString& path, const QByteArray& data);

// Creates the folder with its missing parents; an existing folder is no error.
// Throws FileSystemError.
void createFolder(const QString& path);

}  // namespace AtomicFileWriter

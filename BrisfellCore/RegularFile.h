#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <sys/stat.h>

// Opening an image file so that nothing but a regular file ever reaches a reader: a pipe or a
// device may never end, and a folder handed to a reader can make it read without end.
namespace RegularFile {

// Throws unless the attributes are a regular file's: a folder is the file system's EISDIR ("Is a
// directory") and a socket its ENXIO ("No such device or address", what opening one answers),
// both as FileSystemError; a pipe or a device is BrisfellPipelineError imageUnreadable.
void require(const QString& path, const struct stat& attributes);

// A read-only descriptor of the file, or -1 with errno set when it cannot be opened. Opening does
// not wait for a pipe put in the file's place since the check; what was opened is checked again
// with require (the descriptor is closed before that throws).
int open(const QString& path);

// A user's image file opened as open() does, and refused above `sizeLimit` bytes by the opened
// file's own size (BrisfellPipelineError imageTooLarge), so a file swapped since import for a
// pipe, a device or a huge sparse file is refused before any read. A file that cannot be opened
// is the file system's error. Returns the descriptor, owned by the caller.
int openImage(const QString& path, qint64 sizeLimit);

// The whole of such a file. A file that grows past the limit while it is read is refused too.
QByteArray readImage(const QString& path, qint64 sizeLimit);

// The rest of a file opened by openImage, from its current position, refused as readImage
// refuses it: a file that has grown past the limit since it was opened is never read to its end.
QByteArray readOpened(QFileDevice& file, const QString& path, qint64 sizeLimit);

}  // namespace RegularFile

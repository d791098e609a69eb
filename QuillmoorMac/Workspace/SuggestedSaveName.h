#pragma once

#include "QuillmoorMac/Workspace/DescribeJob.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The name proposed for a copy of a job's image with its description embedded, and the
// content type (a MIME type) that the save panel allows.
namespace SuggestedSaveName {

// The type of the file's extension when the desktop knows one, else the type the bytes show,
// else none. Pass no bytes to look at the extension (or, for pasted data, its own bytes) only.
std::optional<QString> contentType(const JobImageSource& source, const QByteArray& loadedBytes = QByteArray());

// base + "-described." + extension, or base + "-described" when no extension is known: the base
// is the file's name without its extension, or the job's name for pasted data; the extension is
// the file's own, else the preferred one of the content type.
QString make(const DescribeJob& job, const std::optional<QString>& contentType = std::nullopt);

}  // namespace SuggestedSaveName

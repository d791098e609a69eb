#pragma once

#include <QByteArray>

#include <string>

// HEIC cannot take new metadata without rewriting the file, so the writer decodes every
// top-level image and encodes it again at high quality, carrying over its colour
// profiles, thumbnails and metadata blocks, with the description added to EXIF
// (ImageDescription) and XMP (dc:description).
namespace HeifDescriptionWriter {

enum class Container { none, heic, otherHeif };

Container containerOf(const QByteArray& bytes);

// Throws AltTextEmbedder::EmbedError.
QByteArray embed(const QByteArray& bytes, const std::string& description);

// Whether the bytes are a HEIF file that libheif can open (for formats it reads but this
// writer does not handle).
bool isReadable(const QByteArray& bytes);

}  // namespace HeifDescriptionWriter

#pragma once

#include <QByteArray>

#include <stop_token>
#include <string>

// HEIC cannot take new metadata without rewriting the file, so every top-level image is decoded
// and encoded again at high quality, carrying over its colour profiles, thumbnails and metadata
// blocks, with the description added to EXIF (ImageDescription) and XMP (dc:description). All of
// that is libheif's work on the file's untrusted bytes, so it runs in the HEIF helper process
// (HeifDecodeProcess); this process only tells the container kinds apart by their brands.
namespace HeifDescriptionWriter {

enum class Container { none, heic, otherHeif };

Container containerOf(const QByteArray& bytes);

// Throws AltTextEmbedder::EmbedError, or CancellationError when a stop is requested (the helper
// is killed first).
QByteArray embed(const QByteArray& bytes, const std::string& description, std::stop_token stop = {});

// For the HEIF kinds this writer does not handle: unsupportedFormat when the helper reads an image
// in the file, unreadableImage when not. Throws AltTextEmbedder::EmbedError in both cases.
[[noreturn]] void refuse(const QByteArray& bytes, std::stop_token stop = {});

}  // namespace HeifDescriptionWriter

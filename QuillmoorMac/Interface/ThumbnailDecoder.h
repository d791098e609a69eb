#pragma once

#include <QByteArray>
#include <QImage>
#include <QUrl>

#include <functional>
#include <optional>

class QThread;

// Bounded thumbnails of frame 0, upright, decoded at the requested size (Qt's reader lets the
// codec decode at reduced size, so the full image is never held). Runs on any thread.
namespace ThumbnailDecoder {

// The image file or the in-memory bytes; nothing when they are not a readable image.
std::optional<QImage> thumbnail(const QUrl& fileUrl, int maximumPixelSize);
std::optional<QImage> thumbnail(const QByteArray& data, int maximumPixelSize);

// Test hook: called with the decoding thread at the start of each decode.
void setDecodeObserver(std::function<void(QThread*)> observer);

}  // namespace ThumbnailDecoder

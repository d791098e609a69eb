#pragma once

#include "BrisfellCore/NormalizedImage.h"

#include <QByteArray>
#include <QImage>
#include <QUrl>
#include <QtGlobal>

#include <stop_token>
#include <variant>

// Turns an image file, encoded image bytes or a decoded bitmap into the one upright sRGB
// bitmap every description starts from. Holds no state; synchronous; safe on any thread.
namespace ImageNormalizer {

inline constexpr qint64 sizeLimit = 52'428'800;  // bytes; a source of exactly this size is accepted
inline constexpr int maxPixelSize = 1536;

class Source {
public:
    static Source url(const QUrl& fileUrl) { return Source(fileUrl); }
    static Source data(const QByteArray& encoded) { return Source(encoded); }
    static Source cgImage(const QImage& decoded) { return Source(decoded); }

    const std::variant<QUrl, QByteArray, QImage>& value() const { return payload; }

private:
    explicit Source(std::variant<QUrl, QByteArray, QImage> payload) : payload(std::move(payload)) {}

    std::variant<QUrl, QByteArray, QImage> payload;
};

// Throws FileSystemError when a file's attributes cannot be read, and BrisfellPipelineError
// imageTooLarge (over sizeLimit bytes) or imageUnreadable. A stop requested on the token ends
// the work at the next step with CancellationError.
NormalizedImage normalize(const Source& source, std::stop_token stop = {});

}  // namespace ImageNormalizer

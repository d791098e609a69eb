#pragma once

#include <QByteArray>
#include <QImage>

#include <memory>
#include <optional>

// A colour transform from an embedded ICC profile to sRGB, for the profiles QColorSpace
// cannot represent (lookup-table profiles, CMYK). Output pixels are 8-bit R, G, B, A with
// straight alpha; alpha is copied from RGBA input and opaque otherwise.
class IccTransform {
public:
    enum class Input {
        rgba8,             // R, G, B, A with straight alpha
        gray8,
        cmyk8,             // ink amounts, 255 = full ink
        inkInvertedCmyk8,  // 255 - ink, as Adobe applications store CMYK JPEGs
    };

    // Nothing when the profile is unreadable or does not describe this kind of pixel.
    static std::optional<IccTransform> toSRgb(const QByteArray& profile, Input input);

    void convertRow(const uchar* input, uchar* output, int pixelCount) const;

    // The image converted to sRGB (Format_RGBA8888) through this profile, or nothing when
    // the profile does not fit the image's pixels.
    static std::optional<QImage> convertedToSRgb(const QImage& image, const QByteArray& profile);

private:
    IccTransform(std::shared_ptr<void> handle, Input input);

    std::shared_ptr<void> handle;
    Input input;
};

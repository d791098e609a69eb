#pragma once

#include <QImage>

#include <cstdint>
#include <vector>

namespace ModelRuntime {

// An 8-bit RGB image, rows top to bottom, three bytes per pixel: what the image processors
// resample and crop.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    // Translucent pixels are composed over white, as a viewer shows them.
    static RgbImage fromQImage(const QImage& image);
    RgbImage cropped(int x, int y, int cropWidth, int cropHeight) const;
};

enum class ResampleFilter { bilinear, bicubic, lanczos };

// Resizes with separable filters in 8-bit fixed point, horizontal pass first, widening the
// filter when shrinking (the antialiasing resize the models' processors were trained with).
RgbImage resample(const RgbImage& image, int width, int height, ResampleFilter filter);

}  // namespace ModelRuntime

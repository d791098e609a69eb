/*
 * Converts QImages to packed 8-bit RGB, crops them, and resizes them with separable convolution in
 * integer fixed point. resample runs resampleHorizontal and then resampleVertical, and each pass
 * takes its weights from computeCoefficients, which turns a filter into normalized
 * per-output-pixel weights scaled by 2^22. clip8 rounds the accumulated sums back to bytes. When
 * shrinking, the filter widens by the scale factor so every input pixel contributes.
 */
#include "Platform/ModelRuntime/RgbImage.h"

#include <algorithm>
#include <cmath>

namespace ModelRuntime {

namespace {

// Evaluates to 22 fractional bits for the weights; a full-scale pixel of 255 times a total weight
// of 1 << 22 stays just under 1 << 30, the level clip8 saturates at.
constexpr int precisionBits = 32 - 8 - 2;

double sinc(double x)
{
    // sinc(0) is the limit 1; dividing would give 0/0.
    if (x == 0.0)
        return 1.0;
    x *= M_PI;
    return std::sin(x) / x;
}

double filterValue(ResampleFilter filter, double x)
{
    switch (filter) {
    case ResampleFilter::bilinear:
        x = std::fabs(x);
        return x < 1.0 ? 1.0 - x : 0.0;
    // Keys cubic with a = -0.5: 1 at x = 0, 0 at the other integers, and negative lobes for 1 <
    // |x| < 2.
    case ResampleFilter::bicubic: {
        constexpr double a = -0.5;
        x = std::fabs(x);
        if (x < 1.0)
            return ((a + 2.0) * x - (a + 3.0)) * x * x + 1;
        if (x < 2.0)
            return (((x - 5) * x + 8) * x - 4) * a;
        return 0.0;
    }
    case ResampleFilter::lanczos:
        // Three-lobe Lanczos: sinc windowed by a sinc stretched threefold, and zero outside (-3,
        // 3).
        return (x > -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0;
    }
    return 0.0;
}

// Half-width of each kernel in input pixels before widening; it matches the range where
// filterValue is nonzero.
double filterSupport(ResampleFilter filter)
{
    switch (filter) {
    case ResampleFilter::bilinear:
        return 1.0;
    case ResampleFilter::bicubic:
        return 2.0;
    case ResampleFilter::lanczos:
        return 3.0;
    }
    return 1.0;
}

// Fixed-point weights of every output pixel: `bounds` holds (first input, count) pairs.
struct Coefficients {
    int kernelSize = 0;
    std::vector<int> bounds;
    std::vector<int> weights;
};

Coefficients computeCoefficients(int inputSize, int outputSize, ResampleFilter filter)
{
    // For 1000 input pixels to 500, scale is 2, the bicubic support becomes 4 and kernelSize 9;
    // when enlarging, filterScale stays 1, so the support is the filter's own.
    const double scale = double(inputSize) / outputSize;
    const double filterScale = std::max(scale, 1.0);
    const double support = filterSupport(filter) * filterScale;
    Coefficients result;
    result.kernelSize = int(std::ceil(support)) * 2 + 1;
    result.bounds.resize(std::size_t(outputSize) * 2);
    result.weights.assign(std::size_t(outputSize) * result.kernelSize, 0);
    std::vector<double> kernel(static_cast<std::size_t>(result.kernelSize));
    for (int out = 0; out < outputSize; ++out) {
        // The output pixel's center, mapped into input coordinates measured from the left edge.
        const double center = (out + 0.5) * scale;
        const double inverseScale = 1.0 / filterScale;
        // The +0.5 with int() rounds, and the window is clipped to [0, inputSize); for output 0 in
        // the example above, center 1.0 gives int(-2.5) = -2, clipped to 0, and last 5, so count
        // is 5.
        int first = int(center - support + 0.5);
        first = std::max(first, 0);
        int last = int(center + support + 0.5);
        last = std::min(last, inputSize);
        const int count = last - first;
        double total = 0.0;
        for (int i = 0; i < count; ++i) {
            // The +0.5 places sample i at its pixel center; dividing by filterScale stretches the
            // kernel when shrinking.
            kernel[std::size_t(i)] = filterValue(filter, (i + first - center + 0.5) * inverseScale);
            total += kernel[std::size_t(i)];
        }
        for (int i = 0; i < count; ++i) {
            // Dividing by the sum makes each output's weights add to 1 even where the window was
            // clipped at an edge; a zero sum yields zero weights.
            const double weight = total != 0.0 ? kernel[std::size_t(i)] / total : 0.0;
            // Rounds half away from zero into fixed point with 22 fractional bits.
            result.weights[std::size_t(out) * result.kernelSize + i] =
                int(weight < 0 ? -0.5 + weight * (1 << precisionBits) : 0.5 + weight * (1 << precisionBits));
        }
        result.bounds[std::size_t(out) * 2] = first;
        result.bounds[std::size_t(out) * 2 + 1] = count;
    }
    return result;
}

std::uint8_t clip8(int value)
{
    // Sums carry 22 fractional bits, so 1 << 30 stands for 256.0 and anything from there up
    // becomes 255; negative sums from the cubic and Lanczos lobes clamp to 0.
    if (value >= (1 << precisionBits << 8))
        return 255;
    if (value <= 0)
        return 0;
    return std::uint8_t(value >> precisionBits);
}

RgbImage resampleHorizontal(const RgbImage& image, int width, ResampleFilter filter)
{
    const Coefficients c = computeCoefficients(image.width, width, filter);
    RgbImage result{width, image.height, std::vector<std::uint8_t>(std::size_t(width) * image.height * 3)};
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.pixels.data() + std::size_t(y) * image.width * 3;
        std::uint8_t* out = result.pixels.data() + std::size_t(y) * width * 3;
        for (int x = 0; x < width; ++x) {
            const int first = c.bounds[std::size_t(x) * 2];
            const int count = c.bounds[std::size_t(x) * 2 + 1];
            const int* weights = c.weights.data() + std::size_t(x) * c.kernelSize;
            // Each sum starts at one half in fixed point, so the shift in clip8 rounds to nearest
            // instead of truncating.
            int sums[3] = {1 << (precisionBits - 1), 1 << (precisionBits - 1), 1 << (precisionBits - 1)};
            for (int i = 0; i < count; ++i)
                for (int channel = 0; channel < 3; ++channel)
                    sums[channel] += row[std::size_t(first + i) * 3 + channel] * weights[i];
            for (int channel = 0; channel < 3; ++channel)
                out[std::size_t(x) * 3 + channel] = clip8(sums[channel]);
        }
    }
    return result;
}

RgbImage resampleVertical(const RgbImage& image, int height, ResampleFilter filter)
{
    const Coefficients c = computeCoefficients(image.height, height, filter);
    RgbImage result{image.width, height, std::vector<std::uint8_t>(std::size_t(image.width) * height * 3)};
    const std::size_t stride = std::size_t(image.width) * 3;
    for (int y = 0; y < height; ++y) {
        const int first = c.bounds[std::size_t(y) * 2];
        const int count = c.bounds[std::size_t(y) * 2 + 1];
        const int* weights = c.weights.data() + std::size_t(y) * c.kernelSize;
        std::uint8_t* out = result.pixels.data() + std::size_t(y) * stride;
        // The vertical pass treats a row as stride bytes and filters each byte column on its own,
        // which covers all three channels at once.
        for (std::size_t x = 0; x < stride; ++x) {
            int sum = 1 << (precisionBits - 1);
            for (int i = 0; i < count; ++i)
                sum += image.pixels[std::size_t(first + i) * stride + x] * weights[i];
            out[x] = clip8(sum);
        }
    }
    return result;
}

}  // namespace

RgbImage RgbImage::fromQImage(const QImage& image)
{
    const QImage source = image.convertToFormat(QImage::Format_RGBA8888);
    RgbImage result{source.width(), source.height(), std::vector<std::uint8_t>(std::size_t(source.width()) * source.height() * 3)};
    for (int y = 0; y < source.height(); ++y) {
        const uchar* row = source.constScanLine(y);
        std::uint8_t* out = result.pixels.data() + std::size_t(y) * source.width() * 3;
        for (int x = 0; x < source.width(); ++x) {
            // RGBA8888 holds straight, unpremultiplied bytes; compositing over white rounds, so
            // alpha 0 gives 255, and value 0 at alpha 128 gives (255 * 127 + 127) / 255 = 127.
            const int alpha = row[x * 4 + 3];
            for (int channel = 0; channel < 3; ++channel) {
                const int value = row[x * 4 + channel];
                out[x * 3 + channel] = std::uint8_t(alpha == 255 ? value : (value * alpha + 255 * (255 - alpha) + 127) / 255);
            }
        }
    }
    return result;
}

RgbImage RgbImage::cropped(int x, int y, int cropWidth, int cropHeight) const
{
    // Copies one row segment per output row; the rectangle is expected to lie within this image.
    RgbImage result{cropWidth, cropHeight, std::vector<std::uint8_t>(std::size_t(cropWidth) * cropHeight * 3)};
    for (int row = 0; row < cropHeight; ++row)
        std::copy_n(pixels.data() + (std::size_t(y + row) * width + x) * 3, std::size_t(cropWidth) * 3,
                    result.pixels.data() + std::size_t(row) * cropWidth * 3);
    return result;
}

RgbImage resample(const RgbImage& image, int width, int height, ResampleFilter filter)
{
    // The same size returns an unchanged copy; otherwise only the dimensions that differ are
    // filtered, width first, so the vertical pass works on rows that are already resized.
    if (width == image.width && height == image.height)
        return image;
    RgbImage result = image;
    if (width != image.width)
        result = resampleHorizontal(result, width, filter);
    if (height != image.height)
        result = resampleVertical(result, height, filter);
    return result;
}

}  // namespace ModelRuntime

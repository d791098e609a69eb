/*
 * Decodes four-component JPEGs with libjpeg into RGBA8888, returning nothing on any failure.
 * decode runs the steps in a fixed order: header (which also saves the APP2 markers), component
 * check, ICC read, scale choice, image allocation, optional ICC transform, then row decoding.
 * libjpeg errors longjmp back to the setjmp of whichever step is running, and that step returns
 * its failure value. The destructor releases the libjpeg object only if creating it succeeded.
 */
#include "BrisfellCore/CmykJpegDecoder.h"

#include "BrisfellCore/IccTransform.h"

#include <QColorSpace>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace {

struct JumpingErrorManager {
    // Must stay the first member so the jpeg_error_mgr pointer in info.err can be cast back to the
    // whole struct.
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

extern "C" void jumpOnError(j_common_ptr info)
{
    // Returns to the most recent setjmp, i.e. into the step that was running.
    std::longjmp(reinterpret_cast<JumpingErrorManager*>(info->err)->jump, 1);
}

// Drops libjpeg's messages, which its standard handler would otherwise print to stderr.
extern "C" void discardMessage(j_common_ptr) {}

// libjpeg reports errors by calling error_exit, which must not return. Every step that can
// fail sets its own jump point and creates no C++ object after it, so a jump skips no destructor.
class Decompressor {
public:
    explicit Decompressor(const QByteArray& bytes) : bytes(bytes)
    {
        info.err = jpeg_std_error(&errors.base);
        errors.base.error_exit = jumpOnError;
        errors.base.output_message = discardMessage;
        // If creation fails, created stays false and every later step fails at once.
        if (setjmp(errors.jump))
            return;
        jpeg_create_decompress(&info);
        created = true;
    }

    ~Decompressor()
    {
        if (created)
            jpeg_destroy_decompress(&info);
    }

    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    bool readHeader()
    {
        if (!created || setjmp(errors.jump))
            return false;
        // Reads directly from the caller's array, which must outlive the decompressor.
        jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.constData()), static_cast<unsigned long>(bytes.size()));
        // Markers must be saved before the header is read, or the ICC chunks cannot be reassembled
        // later.
        jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);  // ICC profile chunks
        return jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
    }

    int componentCount() const { return info.num_components; }
    // Treats any JPEG with an Adobe marker as storing inverted ink values.
    bool isInkInverted() const { return info.saw_Adobe_marker; }

    QByteArray iccProfile()
    {
        JOCTET* profile = nullptr;
        unsigned int length = 0;
        if (setjmp(errors.jump))
            return QByteArray();
        if (!jpeg_read_icc_profile(&info, &profile, &length) || !profile)
            return QByteArray();
        // Only plain C calls stand between the jump point and here.
        QByteArray copy(reinterpret_cast<const char*>(profile), qsizetype(length));
        // The reassembled profile is a malloc'd buffer owned by the caller.
        std::free(profile);
        return copy;
    }

    // Picks the smallest n/8 scale whose output covers minimumSize.
    bool chooseScale(QSize minimumSize)
    {
        if (setjmp(errors.jump))
            return false;
        // Requests CMYK output, so YCCK data is converted by libjpeg and the output stays four
        // components.
        info.out_color_space = JCS_CMYK;
        info.scale_denom = 8;
        // E.g. a 4000×3000 source with minimum 800×600 gives 500×375 at 1/8 and 1000×750 at 2/8,
        // so it stops at 2/8. An invalid or oversized minimum runs on to 8/8, the full size.
        for (unsigned int numerator = 1; numerator <= 8; ++numerator) {
            info.scale_num = numerator;
            jpeg_calc_output_dimensions(&info);
            if (minimumSize.isValid() && int(info.output_width) >= minimumSize.width()
                && int(info.output_height) >= minimumSize.height())
                break;
        }
        return true;
    }

    QSize outputSize() const { return QSize(int(info.output_width), int(info.output_height)); }

    // Decodes every row into image (Format_RGBA8888, outputSize()) through transform, or
    // through the complement formula when there is none.
    bool decodeInto(QImage& image, const IccTransform* transform)
    {
        // Allocated before the jump point, so a jump back lands with the vector intact and it is
        // freed on the normal return.
        std::vector<JSAMPLE> row(size_t(info.output_width) * 4);
        const bool inverted = isInkInverted();
        if (setjmp(errors.jump))
            return false;
        jpeg_start_decompress(&info);
        // Output dimensions are final only after start, and they must match the image allocated
        // from outputSize().
        if (info.output_components != 4 || int(info.output_width) != image.width() || int(info.output_height) != image.height())
            return false;
        while (info.output_scanline < info.output_height) {
            const int y = int(info.output_scanline);
            JSAMPROW rows[1] = {row.data()};
            if (jpeg_read_scanlines(&info, rows, 1) != 1)
                return false;
            uchar* out = image.scanLine(y);
            if (transform) {
                transform->convertRow(row.data(), out, image.width());
                continue;
            }
            for (int x = 0; x < image.width(); ++x) {
                const JSAMPLE* cmyk = row.data() + 4 * x;
                // Non-inverted C=255, M=Y=K=0 gives white 255, red 0, green 255, blue 255: cyan.
                // With inverted data, a stored 255 already means no ink.
                const int white = inverted ? cmyk[3] : 255 - cmyk[3];
                for (int channel = 0; channel < 3; ++channel) {
                    const int paper = inverted ? cmyk[channel] : 255 - cmyk[channel];
                    out[4 * x + channel] = uchar(paper * white / 255);
                }
                // Alpha is always opaque.
                out[4 * x + 3] = 255;
            }
        }
        // Reached only on success; after a failure the destructor's destroy call releases
        // everything.
        jpeg_finish_decompress(&info);
        return true;
    }

private:
    const QByteArray& bytes;
    jpeg_decompress_struct info{};
    JumpingErrorManager errors{};
    bool created = false;
};

}  // namespace

std::optional<QImage> CmykJpegDecoder::decode(const QByteArray& bytes, QSize minimumSize)
{
    Decompressor decompressor(bytes);
    // Three-component or greyscale JPEGs are left to other decoders.
    if (!decompressor.readHeader() || decompressor.componentCount() != 4)
        return std::nullopt;
    const QByteArray profile = decompressor.iccProfile();
    if (!decompressor.chooseScale(minimumSize))
        return std::nullopt;

    // A null image means the allocation failed, for example at an extreme size.
    QImage image(decompressor.outputSize(), QImage::Format_RGBA8888);
    if (image.isNull())
        return std::nullopt;
    // An empty or unusable profile can leave no transform, which selects the complement formula.
    const auto transform = IccTransform::toSRgb(
        profile, decompressor.isInkInverted() ? IccTransform::Input::inkInvertedCmyk8 : IccTransform::Input::cmyk8);
    if (!decompressor.decodeInto(image, transform ? &*transform : nullptr))
        return std::nullopt;
    // Tags the result as sRGB for later colour handling.
    image.setColorSpace(QColorSpace::SRgb);
    return image;
}

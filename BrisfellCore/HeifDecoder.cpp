#include "BrisfellCore/HeifDecoder.h"

#include "BrisfellCore/DecodeBudget.h"
#include "BrisfellCore/HeifOwned.h"

#include <QColorSpace>
#include <QPointF>

#include <memory>

#include <libheif/heif.h>

namespace {

using Context = HeifOwned<heif_context>;
using Handle = HeifOwned<heif_image_handle>;
using Image = HeifOwned<heif_image>;
using DecodingOptions = HeifOwned<heif_decoding_options>;
using Nclx = HeifOwned<heif_color_profile_nclx>;

QColorSpace::TransferFunction transferFunction(heif_transfer_characteristics transfer, float& gamma)
{
    switch (transfer) {
    case heif_transfer_characteristic_linear:
        return QColorSpace::TransferFunction::Linear;
    case heif_transfer_characteristic_ITU_R_BT_470_6_System_M:
        gamma = 2.2f;
        return QColorSpace::TransferFunction::Gamma;
    case heif_transfer_characteristic_ITU_R_BT_470_6_System_B_G:
        gamma = 2.8f;
        return QColorSpace::TransferFunction::Gamma;
    default:
        // sRGB itself, unspecified, and the video curves close to it.
        return QColorSpace::TransferFunction::SRgb;
    }
}

// The colour space that coded primaries and transfer curve describe.
QColorSpace colorSpaceFromNclx(const heif_color_profile_nclx& nclx)
{
    const bool sRgbPrimaries = nclx.color_primaries == heif_color_primaries_ITU_R_BT_709_5
                               || nclx.color_primaries == heif_color_primaries_unspecified;
    float gamma = 0.0f;
    const QColorSpace::TransferFunction transfer = transferFunction(nclx.transfer_characteristics, gamma);
    if (sRgbPrimaries)
        return QColorSpace(QColorSpace::Primaries::SRgb, transfer, gamma);
    if (nclx.color_primaries == heif_color_primaries_SMPTE_EG_432_1)
        return QColorSpace(QColorSpace::Primaries::DciP3D65, transfer, gamma);
    return QColorSpace(QPointF(nclx.color_primary_white_x, nclx.color_primary_white_y),
                       QPointF(nclx.color_primary_red_x, nclx.color_primary_red_y),
                       QPointF(nclx.color_primary_green_x, nclx.color_primary_green_y),
                       QPointF(nclx.color_primary_blue_x, nclx.color_primary_blue_y), transfer, gamma);
}

QColorSpace colorSpaceOf(const heif_image_handle* handle)
{
    switch (heif_image_handle_get_color_profile_type(handle)) {
    case heif_color_profile_type_rICC:
    case heif_color_profile_type_prof: {
        QByteArray profile(qsizetype(heif_image_handle_get_raw_color_profile_size(handle)), Qt::Uninitialized);
        if (profile.isEmpty() || heif_image_handle_get_raw_color_profile(handle, profile.data()).code != heif_error_Ok)
            return QColorSpace();
        // A profile QColorSpace cannot represent still travels with it, for the lcms2 path.
        return QColorSpace::fromIccProfile(profile);
    }
    case heif_color_profile_type_nclx: {
        heif_color_profile_nclx* nclx = nullptr;
        if (heif_image_handle_get_nclx_color_profile(handle, &nclx).code != heif_error_Ok || !nclx)
            return QColorSpace();
        const Nclx owned(nclx);
        return colorSpaceFromNclx(*owned);
    }
    default:
        return QColorSpace();
    }
}

}  // namespace

bool HeifDecoder::recognizes(const QByteArray& bytes)
{
    if (bytes.size() < 12)
        return false;
    const heif_filetype_result result = heif_check_filetype(reinterpret_cast<const uint8_t*>(bytes.constData()),
                                                            int(qMin<qsizetype>(bytes.size(), 1 << 20)));
    return result == heif_filetype_yes_supported || result == heif_filetype_yes_unsupported;
}

bool HeifDecoder::admitsDecoding(const heif_image_handle* handle)
{
    // The decoder's picture and libheif's copy of its planes (4:4:4 at worst, two bytes a sample
    // above 8 bits) live beside the interleaved result while colours are converted.
    const QSize size(heif_image_handle_get_width(handle), heif_image_handle_get_height(handle));
    const double planeBytes = heif_image_handle_get_luma_bits_per_pixel(handle) > 8 ? 6.0 : 3.0;
    return DecodeBudget::admits(DecodeBudget::bitmapBytes(size, 2 * planeBytes + 4), size, "HEIF");
}

std::optional<HeifDecoder::Decoded> HeifDecoder::decode(const QByteArray& bytes)
{
    const Context context(heif_context_alloc());
    if (!context
        || heif_context_read_from_memory_without_copy(context.get(), bytes.constData(), size_t(bytes.size()), nullptr).code
               != heif_error_Ok)
        return std::nullopt;

    heif_image_handle* primary = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &primary).code != heif_error_Ok || !primary)
        return std::nullopt;
    const Handle handle(primary);

    if (!admitsDecoding(handle.get()))
        return std::nullopt;

    const bool hasAlpha = heif_image_handle_has_alpha_channel(handle.get());
    const DecodingOptions options(heif_decoding_options_alloc());
    if (!options)
        return std::nullopt;
    options->convert_hdr_to_8bit = 1;  // rotation, mirroring and crop stay applied (the default)

    heif_image* decodedImage = nullptr;
    // Four bytes a pixel even without alpha, so that the result scales without another copy.
    if (heif_decode_image(handle.get(), &decodedImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, options.get())
                .code
            != heif_error_Ok
        || !decodedImage)
        return std::nullopt;
    Image image(decodedImage);

    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!plane || width <= 0 || height <= 0 || heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) != 8)
        return std::nullopt;

    const QImage::Format format = !hasAlpha ? QImage::Format_RGBX8888
                                  : heif_image_handle_is_premultiplied_alpha(handle.get()) ? QImage::Format_RGBA8888_Premultiplied
                                                                                           : QImage::Format_RGBA8888;
    Decoded decoded;
    // The bitmap keeps libheif's plane instead of copying it; the heif image goes with the bitmap.
    decoded.image = QImage(
        plane, width, height, stride, format, [](void* owned) { heif_image_release(static_cast<heif_image*>(owned)); },
        image.get());
    if (decoded.image.isNull())
        return std::nullopt;
    image.release();
    decoded.image.setColorSpace(colorSpaceOf(handle.get()));
    decoded.storedSize = QSize(heif_image_handle_get_ispe_width(handle.get()), heif_image_handle_get_ispe_height(handle.get()));
    decoded.frameCount = heif_context_get_number_of_top_level_images(context.get());
    return decoded;
}

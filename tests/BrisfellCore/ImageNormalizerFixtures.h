#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QImageIOHandler>
#include <QSize>

#include <optional>

// Encoded images the normaliser tests build themselves.
namespace ImageNormalizerFixtures {

// Left half `left`, right half `right`: orientation and scaling stay visible.
QImage twoColorImage(QSize size, QColor left, QColor right);

// The image written by Qt in `format` at full quality (lossless where the format allows).
QByteArray encoded(const QImage& image, const char* format, bool progressive = false);

// A JPEG with an APP1 Exif segment holding only the orientation tag.
QByteArray withExifOrientation(const QByteArray& jpeg, int orientation);

// A JPEG with an APP1 segment carrying a small embedded JPEG, end marker included.
QByteArray withEmbeddedThumbnail(const QByteArray& jpeg);

// The JPEG with `stray` inserted in front of its first marker after the start of image: bytes
// libjpeg skips with a warning.
QByteArray withStrayBytesAfterStart(const QByteArray& jpeg, const QByteArray& stray);

// The JPEG with its frame header claiming another size; the scan data stay as they were.
QByteArray withFrameSize(const QByteArray& jpeg, QSize size);

// The PNG with an animation control chunk for `frameCount` frames after its header.
QByteArray withAnimationControl(const QByteArray& png, int frameCount);

// A PNG whose header announces `size` at `bitDepth` bits per sample in `colorType`, with one
// row of image data: enough for a reader to judge it, far too little to decode it whole.
QByteArray pngHeaderOnly(QSize size, int bitDepth, int colorType, bool interlaced = false);

// A few bytes whose header announces `size`: a GIF with one frame that large, an uncompressed
// 8-bit grey TIFF whose one strip points at almost nothing, a lossless WebP canvas.
QByteArray gifHeaderOnly(QSize size);
QByteArray tiffHeaderOnly(QSize size);
QByteArray webpHeaderOnly(QSize size);

// The HEIF file with every image spatial extents box claiming another size.
QByteArray withHeifExtents(const QByteArray& heif, QSize size);

// A GIF of 2x2 pixels, one frame per colour.
QByteArray gif(const QList<QRgb>& frameColors);

// An uncompressed little-endian TIFF of 2x2 grey pixels, one page per grey level.
QByteArray multiPageTiff(const QList<uchar>& pageGreys);

// A TIFF whose Orientation tag turns the stored pixels on display.
QByteArray tiffWithOrientation(const QImage& stored, QImageIOHandler::Transformations transformation);

enum class CmykLayout { adobeInverted, plainInk, ycck };

// A four-component JPEG written with libjpeg; ink amounts are 0..255 (255 = full ink). The right
// half takes rightInk when given.
QByteArray cmykJpeg(QSize size, const uchar ink[4], CmykLayout layout, const QByteArray& iccProfile = {},
                    const uchar* rightInk = nullptr);

// Lookup-table profiles that QColorSpace cannot represent. Both show a colour as the sRGB
// colour with its channels turned one step: device (r, g, b) looks like sRGB (g, b, r), and
// CMYK ink looks like the complement formula's colour turned the same way.
QByteArray rotatingRgbLookupProfile();
QByteArray rotatingCmykLookupProfile();

// The 8-bit sRGB colour lcms2 gives for an 8-bit Display P3 colour.
QColor displayP3ToSRgb(QColor p3);

// An HEVC-coded HEIF file, stored as given and rotated on display by `exifOrientation`;
// nothing when libheif has no HEVC encoder here.
std::optional<QByteArray> heic(const QImage& image, int exifOrientation = 1, const QByteArray& iccProfile = {});

// A 10-bit HEVC-coded HEIF file with alpha, every pixel `sample` (R, G, B, A of 0..1023); nothing
// when libheif cannot encode it here.
std::optional<QByteArray> deepHeicWithAlpha(QSize size, const quint16 sample[4]);

}  // namespace ImageNormalizerFixtures

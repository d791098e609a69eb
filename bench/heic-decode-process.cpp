// What decoding HEIC in the helper process costs over decoding it in this process: a 12-megapixel
// HEIC decoded to RGBA by libheif here, against the same decode in the helper (start-up, the file
// through one pipe, the pixels back through another, every length checked), and the whole
// normaliser on the file for scale.
//
//   heic-decode-process [photo.heic] [rounds]
//
// Without a file, a 4000 x 3000 HEIC with photo-like detail is generated first.

#include "BrisfellCore/HeifDecodeProcess.h"
#include "BrisfellCore/ImageNormalizer.h"
#include "Platform/HeifDecoding/HeifPictureDecoder.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTextStream>

#include <libheif/heif.h>

#include <algorithm>
#include <functional>

namespace {

QByteArray generatePhoto()
{
    const int width = 4000;
    const int height = 3000;
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code != heif_error_Ok)
        qFatal("libheif has no HEVC encoder here");
    heif_encoder_set_lossy_quality(encoder, 85);
    heif_image* image = nullptr;
    heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    QRandomGenerator random(12);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = plane + size_t(y) * size_t(stride);
        for (int x = 0; x < width; ++x) {
            const int grain = int(random.bounded(24)) - 12;
            row[3 * x] = uint8_t((x * 255 / width + ((x / 97 + y / 61) % 5) * 20 + grain) & 0xFF);
            row[3 * x + 1] = uint8_t((y * 255 / height + ((x / 43) % 7) * 15 + grain) & 0xFF);
            row[3 * x + 2] = uint8_t(((x + y) * 255 / (width + height) + grain) & 0xFF);
        }
    }
    if (heif_context_encode_image(context, image, encoder, nullptr, nullptr).code != heif_error_Ok)
        qFatal("encoding failed");
    QByteArray bytes;
    heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* output) {
                           static_cast<QByteArray*>(output)->append(static_cast<const char*>(data), qsizetype(size));
                           return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                       }};
    heif_context_write(context, &writer, &bytes);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(context);
    return bytes;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs every piece of work once a round, in turn, so that a machine busy with other work slows
// them alike; the median milliseconds of each.
QList<double> interleavedMedians(int rounds, const QList<std::function<void()>>& works)
{
    QList<QList<double>> times(works.size());
    QElapsedTimer timer;
    for (int round = 0; round < rounds; ++round) {
        for (qsizetype i = 0; i < works.size(); ++i) {
            timer.start();
            works[i]();
            times[i] << double(timer.nsecsElapsed()) / 1e6;
        }
    }
    QList<double> medians;
    for (const QList<double>& each : times)
        medians << median(each);
    return medians;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    QByteArray bytes;
    if (arguments.size() > 1) {
        QFile file(arguments[1]);
        if (!file.open(QIODevice::ReadOnly))
            qFatal("cannot read %s", qPrintable(arguments[1]));
        bytes = file.readAll();
    } else {
        bytes = generatePhoto();
    }
    const int rounds = arguments.size() > 2 ? qMax(1, arguments[2].toInt()) : 7;
    const HeifDecodeProcess::Settings settings = HeifDecodeProcess::defaultSettings();
    QLoggingCategory::setFilterRules(QStringLiteral("quillmoor.core.ImageNormalizer.debug=false"));

    QSize size;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    const QList<double> medians = interleavedMedians(
        rounds,
        {[&] {
             const auto picture = HeifPictureDecoder::decode(data, size_t(bytes.size()), {});
             if (picture.header.status != HeifDecodeProtocol::Status::decoded)
                 qFatal("the in-process decode failed");
             size = QSize(int(picture.header.width), int(picture.header.height));
         },
         [&] {
             if (!std::holds_alternative<HeifDecodeProcess::Picture>(HeifDecodeProcess::decode(bytes, {}, settings)))
                 qFatal("the helper's decode failed");
         },
         // Start-up and the round trip alone: bytes the helper rejects at once.
         [&] { HeifDecodeProcess::decode("not an image", {}, settings); },
         [&] { ImageNormalizer::normalize(ImageNormalizer::Source::data(bytes)); }});
    const double inProcess = medians[0];
    const double helper = medians[1];
    const double startUp = medians[2];
    const double normalize = medians[3];

    QTextStream out(stdout);
    out << "HEIC: " << size.width() << " x " << size.height() << ", " << bytes.size() / 1024 << " kB, medians of "
        << rounds << " rounds\n";
    out << "decode in this process:    " << inProcess << " ms\n";
    out << "decode in the helper:      " << helper << " ms (start-up and empty round trip alone " << startUp << " ms)\n";
    out << "whole normaliser (helper): " << normalize << " ms\n";
    out << "helper over in-process:    " << helper / inProcess << " (extra " << helper - inProcess << " ms)\n";
    return 0;
}

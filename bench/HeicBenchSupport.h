#pragma once

#include "BenchCommandLine.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>
#include <QElapsedTimer>
#include <QList>
#include <QRandomGenerator>
#include <QtGlobal>

#include <libheif/heif.h>

#include <algorithm>
#include <functional>
#include <optional>

// What the HEIC benchmarks share: a generated photograph and interleaved timing.

// A 4000 x 3000 HEIC with photo-like detail (gradients, blocks and grain), at quality 85.
inline QByteArray generatePhoto()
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

inline double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs every piece of work once a round, in turn, so that a machine busy with other work slows
// them alike; the median milliseconds of each.
inline QList<double> interleavedMedians(int rounds, const QList<std::function<void()>>& works)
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

// The HEIC named first on the command line, refused when nothing is there. None, or an empty
// name, stands for the generated photograph, so that rounds can follow without a file.
inline std::optional<QString> heicArgument(BenchCommandLine& line)
{
    const std::optional<QString> photo = line.positional(0);
    return photo && photo->isEmpty() ? std::nullopt : line.existingFile(photo);
}

// The HEIC at `path`, or a generated photograph when there is none (or the name is empty).
inline QByteArray benchHeic(const std::optional<QString>& path)
{
    if (!path || path->isEmpty())
        return generatePhoto();
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(*path));
    return file.readAll();
}

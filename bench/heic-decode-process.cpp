// What decoding HEIC in the helper process costs over decoding it in this process: a 12-megapixel
// HEIC decoded to RGBA by libheif here, against the same decode in the helper (start-up, the file
// through one pipe, the pixels back through another, every length checked), and the whole
// normaliser on the file for scale.
// Usage: see `usage` below.

#include "BrisfellCore/HeifDecodeProcess.h"
#include "BrisfellCore/ImageNormalizer.h"
#include "HeicBenchSupport.h"
#include "Platform/HeifDecoding/HeifPictureDecoder.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTextStream>

const char usage[] =
    "usage: heic-decode-process [PHOTO.heic] [ROUNDS]\n"
    "Times decoding a HEIC in this process against decoding it in the helper process, and the whole\n"
    "normaliser on it, as medians of ROUNDS (default 7). Without a file (or with an empty name), a\n"
    "4000 x 3000 HEIC with photo-like detail is generated first.\n"
    "  --help  print this and exit\n";

int main(int argc, char** argv)
{
    BenchCommandLine line(argc, argv, usage, {}, {}, 2);
    const std::optional<QString> photo = heicArgument(line);
    const int rounds = line.count(line.positional(1), "ROUNDS", 7);
    if (const std::optional<int> status = line.exitStatus())
        return *status;

    QCoreApplication application(argc, argv);
    const QByteArray bytes = benchHeic(photo);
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

// Building an Ollama generate request (JPEG at quality 0.88, Base64, prompt, JSON) for a
// photograph normalised to 1536 pixels, against the JPEG encoding alone in the same run.
// Target: the whole request costs at most 1.3 times the encoding. Usage: see `usage` below.

#include "BenchCommandLine.h"
#include "BrisfellCore/ImageNormalizer.h"
#include "QuillmoorMac/Providers/OllamaImageEncoding.h"
#include "QuillmoorMac/Providers/OllamaLocalClient.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

// Help text handed to BenchCommandLine; the default of 15 rounds matches the count call in main.
const char usage[] =
    "usage: generate-request [PHOTO] [ROUNDS]\n"
    "Times building an Ollama generate request for a photograph normalised to 1536 pixels against the\n"
    "JPEG encoding alone, as medians of ROUNDS (default 15). Without a photo it uses a Debian sample\n"
    "photograph, or draws one when that is missing.\n"
    "  --help  print this and exit\n";

// Used when no photo is given; main checks it exists and draws a photograph instead when it does
// not.
const char* samplePhoto = "/usr/share/doc/libdlib19.1/examples/faces/bald_guys.jpg";

// A 1536 x 1152 gradient covered with 4000 random rectangles; the fixed seed 7 makes every run
// draw the same picture, and the noise gives the JPEG encoder real detail to compress.
NormalizedImage drawnPhotograph()
{
    QImage image(1536, 1152, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, 1152);
    sky.setColorAt(0, QColor(90, 140, 210));
    sky.setColorAt(1, QColor(60, 120, 50));
    painter.fillRect(image.rect(), sky);
    QRandomGenerator random(7);
    for (int i = 0; i < 4000; ++i)
        painter.fillRect(random.bounded(1536), random.bounded(1152), 2 + random.bounded(40), 2 + random.bounded(40),
                         QColor::fromRgb(random.generate()));
    painter.end();
    return ImageNormalizer::normalize(ImageNormalizer::Source::cgImage(image));
}

// Runs the work the given number of times, keeps the size from the last call and returns the
// middle time after sorting, index size/2: for 15 rounds index 7, for an even count the upper
// middle; main calls it with 1, so it is a single timing.
qint64 medianMicroseconds(int rounds, const std::function<qsizetype()>& work, qsizetype& size)
{
    QList<qint64> times;
    QElapsedTimer timer;
    for (int i = 0; i < rounds; ++i) {
        timer.start();
        size = work();
        times << timer.nsecsElapsed() / 1000;
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    BenchCommandLine line(argc, argv, usage, {}, {}, 2);
    // An absent photo falls back to the sample path; whether that path exists is decided again
    // when the image is built.
    const QString path = line.existingFile(line.positional(0)).value_or(QString::fromLatin1(samplePhoto));
    const int rounds = line.count(line.positional(1), "ROUNDS", 15);
    if (const std::optional<int> status = line.exitStatus())
        return *status;

    QCoreApplication app(argc, argv);

    const NormalizedImage image = QFileInfo::exists(path)
        ? ImageNormalizer::normalize(ImageNormalizer::Source::url(QUrl::fromLocalFile(path)))
        : drawnPhotograph();
    const AltTextOptions options{LengthPreset::standardWAI, Tone::neutral, IncludeOCR::whenMeaningful,
                                 ImageTypeOverride::automatic, QStringLiteral("en_GB")};
    // Fixed evidence and options keep the request body identical in every round, so only the image
    // encoding varies between the two timings.
    VisionEvidence evidence;
    evidence.classifications = {{QStringLiteral("people"), 0.8f}, {QStringLiteral("outdoor"), 0.5f}};
    evidence.faceCount = 3;
    evidence.dominantColorHex = QStringLiteral("#6A7B8C");

    // Warm up the JPEG plugin and the allocator for both.
    encodeJPEG(image);
    // Warm-up results are discarded.
    OllamaLocalClient::generateRequestBody(image, QStringLiteral("gemma3:4b"), options, evidence);

    qsizetype jpegBytes = 0;
    qsizetype requestBytes = 0;
    // Interleaved so that both see the same machine state.
    QList<qint64> encodeTimes, requestTimes;
    // Each round times one encode and then one whole request, so both lists hold rounds entries
    // taken side by side.
    for (int i = 0; i < rounds; ++i) {
        encodeTimes << medianMicroseconds(1, [&] { return encodeJPEG(image).size(); }, jpegBytes);
        requestTimes << medianMicroseconds(
            1, [&] { return OllamaLocalClient::generateRequestBody(image, QStringLiteral("gemma3:4b"), options, evidence).size(); },
            requestBytes);
    }
    std::sort(encodeTimes.begin(), encodeTimes.end());
    std::sort(requestTimes.begin(), requestTimes.end());
    // The same upper-middle rule as medianMicroseconds, index rounds/2.
    const qint64 encode = encodeTimes[rounds / 2];
    const qint64 request = requestTimes[rounds / 2];

    std::printf("image: %s, %dx%d\n", QFileInfo::exists(path) ? qPrintable(path) : "drawn photograph",
                image.cgImage.width(), image.cgImage.height());
    std::printf("JPEG encode alone: %lld us median (%lld bytes)\n", encode, static_cast<long long>(jpegBytes));
    std::printf("whole generate request: %lld us median (%lld bytes)\n", request,
                static_cast<long long>(requestBytes));
    // The floor of 1 us keeps the division defined if the encode median rounds down to zero.
    const double ratio = double(request) / double(std::max<qint64>(encode, 1));
    std::printf("ratio: %.2f (target at most 1.30)\n", ratio);
    // The exit status carries the target: 1 when the request costs more than 1.3 times the encode,
    // e.g. 13 000 us against 9 000 us gives 1.44 and fails.
    return ratio <= 1.3 ? 0 : 1;
}

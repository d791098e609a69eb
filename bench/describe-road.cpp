// Times the describe road for each image: normalise, gather evidence, compose by rules.
// Prints one JSON object per line. Usage: see `usage` below.

#include "BenchCommandLine.h"
#include "ProcessStatus.h"
#include "Platform/Vision/ThreadLimit.h"

#include "BrisfellCore/AltTextOptions.h"
#include "BrisfellCore/AltTextResult.h"
#include "BrisfellCore/BrisfellPipelineError.h"
#include "BrisfellCore/HeuristicComposer.h"
#include "BrisfellCore/ImageNormalizer.h"
#include "BrisfellCore/LengthPreset.h"
#include "Platform/Foundation/LocalizedError.h"
#include "BrisfellCore/VisionRecon.h"
#include "Platform/Vision/VisionAnalyzer.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorotask.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

// Help text handed to BenchCommandLine; the defaults it names match main below, where the preset
// starts as detailedWAI and an empty image list falls back to fixtureImages().
const char usage[] =
    "usage: describe-road [--preset NAME] [IMAGE ...]\n"
    "Times the describe road (normalise, gather evidence, compose by rules) for each image and prints\n"
    "one JSON object per line. Without images, the images in tests/fixtures/.\n"
    "  --preset NAME  the length preset to compose for (default detailedWAI)\n"
    "  --help         print this and exit\n";

// Runs the work once on the calling thread and turns the elapsed nanoseconds into milliseconds, so
// 2 500 000 ns becomes 2.5; anything the work produces must be written through a reference the
// lambda captures, since nothing is returned.
double millisecondsOf(const std::function<void()>& work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

// The process's peak resident size as the kernel counts it; getrusage's maximum where
// /proc cannot be read.
double peakResidentMegabytes()
{
    // A negative count from statusKilobytes is taken as the field being unavailable; otherwise
    // kilobytes are divided by 1024, so 204 800 kB reports 200 MB.
    if (const qint64 kilobytes = statusKilobytes("VmHWM"); kilobytes >= 0)
        return static_cast<double>(kilobytes) / 1024.0;
    // Zero-initialised before getrusage fills it; the same division by 1024 applies because both
    // sources count in kilobytes.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in kilobytes
}

// The sentence the user would read for a failure of the road.
QString userSentence(const std::exception& error)
{
    // Pipeline errors are tried first because their kind picks the sentence; other localized
    // errors give their own description, and anything else falls back to what().
    if (const auto* pipeline = dynamic_cast<const BrisfellPipelineError*>(&error)) {
        switch (pipeline->kind()) {
        case BrisfellPipelineError::Case::imageTooLarge:
            // The size is formatted with SI units to one decimal, so 52 000 000 bytes reads "52.0
            // MB"; the 50 MB limit in the sentence is fixed text here.
            return QStringLiteral("The image is %1; the limit is 50 MB.")
                .arg(QLocale::system().formattedDataSize(pipeline->bytes(), 1, QLocale::DataSizeSIFormat));
        case BrisfellPipelineError::Case::imageUnreadable:
            return QStringLiteral("The file is not a readable image.");
        default:
            return pipeline->errorDescription();
        }
    }
    if (const auto* localized = dynamic_cast<const LocalizedError*>(&error))
        return localized->errorDescription();
    return QString::fromLocal8Bit(error.what());
}

QStringList fixtureImages()
{
    // The source folder comes from a compile-time macro joined to the literal; sorting by name
    // keeps the output order the same between runs.
    const QDir fixtures(QStringLiteral(QUILLMOOR_SOURCE_DIR "/tests/fixtures"));
    QStringList images;
    // Files for which QImageReader finds no format are skipped, so other files kept in the
    // fixtures folder never reach describe().
    for (const QFileInfo& file : fixtures.entryInfoList(QDir::Files, QDir::Name))
        if (!QImageReader::imageFormat(file.filePath()).isEmpty())
            images.append(file.filePath());
    return images;
}

// The text request alone, as gathering makes it, on a pool thread like gathering.
double textRecognitionMilliseconds(const NormalizedImage& image)
{
    // The task runs on the global thread pool and result() blocks until it finishes, which keeps
    // the captured image reference valid; the timer starts inside the task, so waiting for a pool
    // thread is not counted.
    return QtConcurrent::run([&] {
               VisionRequest text = VisionRequest::make(VisionRequestKind::textRecognition);
               text.usesLanguageCorrection = true;
               VisionRequestList requests = {text};
               return millisecondsOf([&] { VisionAnalyzer::system()->perform(image.cgImage, requests); });
           })
        .result();
}

// Starts the recognisers of the pool's threads and loads the image plugins, so that the
// first image pays no start-up that a running application would not pay.
void warmUp()
{
    // One small white image is encoded to each format and normalised from bytes, so the decoder
    // plugin for each is loaded before any measured image.
    QImage blank(64, 64, QImage::Format_RGBA8888_Premultiplied);
    blank.fill(Qt::white);
    for (const char* format : {"jpeg", "png"}) {
        QByteArray encoded;
        QBuffer buffer(&encoded);
        buffer.open(QIODevice::WriteOnly);
        blank.save(&buffer, format);
        ImageNormalizer::normalize(ImageNormalizer::Source::data(encoded));
    }
    const NormalizedImage image{blank, QSizeF(blank.size()), QSizeF(blank.size()), false, false, false};
    // waitFor runs the gathering coroutine to completion here, starting the pool's recognisers;
    // the text request alone is then run once for the same reason.
    QCoro::waitFor(VisionRecon::gather(image));
    textRecognitionMilliseconds(image);
}

QJsonObject describe(const QString& path, const AltTextOptions& options, double baselineRssMb)
{
    // The file name goes in first so every printed object names its image, including those that
    // end in an error.
    QJsonObject line{{QStringLiteral("file"), path}};
    try {
        NormalizedImage image;
        // The three road steps run in order, each timed on its own and each fed the previous
        // step's output.
        const double normalizeMs = millisecondsOf(
            [&] { image = ImageNormalizer::normalize(ImageNormalizer::Source::url(QUrl::fromLocalFile(path))); });
        VisionEvidence evidence;
        const double gatherMs = millisecondsOf([&] { evidence = QCoro::waitFor(VisionRecon::gather(image)); });
        AltTextResult result;
        const double composeMs = millisecondsOf([&] { result = HeuristicComposer::compose(evidence, options); });
        // A full-size decode of the same file with orientation applied, timed for comparison with
        // normalising; the decoded image is discarded.
        const double fullDecodeMs = millisecondsOf([&] {
            QImageReader reader(path);
            reader.setAutoTransform(true);
            reader.read();
        });
        // Timed after the road and not part of it; it repeats only the text request against the
        // already normalised image.
        const double textMs = textRecognitionMilliseconds(image);
        // After everything this image made the process do, the full-size comparison decode too.
        const double peakRssMb = peakResidentMegabytes();

        line.insert(QStringLiteral("normalizeMs"), normalizeMs);
        line.insert(QStringLiteral("gatherMs"), gatherMs);
        line.insert(QStringLiteral("composeMs"), composeMs);
        line.insert(QStringLiteral("fullDecodeMs"), fullDecodeMs);
        line.insert(QStringLiteral("textRecognitionMs"), textMs);
        line.insert(QStringLiteral("peakRssMb"), peakRssMb);
        line.insert(QStringLiteral("baselineRssMb"), baselineRssMb);
        line.insert(QStringLiteral("evidence"), evidence.toJson());
        line.insert(QStringLiteral("result"), result.toJson());
    } catch (const std::exception& error) {
        line.insert(QStringLiteral("error"), userSentence(error));
    }
    return line;
}

}

int main(int argc, char** argv)
{
    // --preset is declared as an option taking a value, and any number of image paths may follow.
    BenchCommandLine line(argc, argv, usage, {}, {"--preset"}, BenchCommandLine::anyNumber);
    LengthPreset preset = LengthPreset::detailedWAI;
    if (const std::optional<QString> name = line.value("--preset")) {
        // An unknown name is refused rather than silently replaced by the default; main returns
        // through the exit-status check below.
        if (const auto named = lengthPresetFromRawValue(*name))
            preset = *named;
        else
            line.refuse(QStringLiteral("unknown preset \"%1\"").arg(*name));
    }
    const QStringList given = line.existingFiles(line.positionals());
    if (const std::optional<int> status = line.exitStatus())
        return *status;

    // Applied before QCoreApplication is constructed, which the function's name requires.
    ThreadLimit::applyBeforeStart(argv);
    QCoreApplication application(argc, argv);
    const QStringList images = given.isEmpty() ? fixtureImages() : given;
    const AltTextOptions options{preset, Tone::neutral, IncludeOCR::whenMeaningful, ImageTypeOverride::automatic,
                                 QLocale::system().name()};

    // Warm-up comes before the baseline, so its start-up memory is part of the baseline and not
    // charged to the first image.
    warmUp();
    const double baselineRssMb = peakResidentMegabytes();
    for (const QString& path : images) {
        // Compact JSON keeps each result on one line; flushing after every image lets a reader of
        // the pipe see results as they arrive.
        const QByteArray json = QJsonDocument(describe(path, options, baselineRssMb)).toJson(QJsonDocument::Compact);
        std::fwrite(json.constData(), 1, static_cast<size_t>(json.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    return 0;
}

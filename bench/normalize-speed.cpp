// Normalising a 24-megapixel JPEG against decoding it whole with QImageReader.
// Each measurement runs in a fresh child process so that peak memory is its own.
// Usage: see `usage` below.

#include "BenchCommandLine.h"
#include "ProcessStatus.h"
#include "BrisfellCore/ImageNormalizer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstdio>

namespace {

// Passed to BenchCommandLine in main as the help text.
const char usage[] =
    "usage: normalize-speed [PHOTO.jpg] [ROUNDS]\n"
    "Times normalising a JPEG against decoding it whole with QImageReader, each measurement in a fresh\n"
    "child process, as medians of ROUNDS processes each (default 5). Without a photo, a 6000 x 4000\n"
    "JPEG with photo-like detail is generated first.\n"
    "  --help  print this and exit\n";

// Does one measured piece of work in the mode named by the child's argument. "full" decodes the
// whole image, and any other string takes the normaliser path. The returned size lets measure tell
// a failed decode (an invalid size) from a real one.
QSize runOnce(const QString& mode, const QString& path)
{
    if (mode == QLatin1String("full")) {
        QImageReader reader(path);
        // The limit is in megabytes; a 6000 x 4000 image decoded at four bytes a pixel needs
        // 96,000,000 bytes, about 92 MB, well within 1024.
        reader.setAllocationLimit(1024);
        reader.setAutoTransform(true);
        return reader.read().size();
    }
    return ImageNormalizer::normalize(ImageNormalizer::Source::url(QUrl::fromLocalFile(path))).cgImage.size();
}

// Prints: first-run microseconds, first-run peak kB above the baseline, steady-state microseconds.
// The first run in a process pays for fresh memory pages; a long-running application mostly
// sees the steady state.
int measure(const QString& mode, const QString& path)
{
    // Load the JPEG plugin before the baseline so both modes pay for it equally.
    QImageReader warmUp(path);
    // An 8 x 8 scaled read is enough to load the plugin while leaving little decoded memory behind
    // before the baseline is taken.
    warmUp.setScaledSize(QSize(8, 8));
    warmUp.read();

    // The resident size now and the high-water mark after the first run both come from the process
    // status, and their difference is the first run's extra peak. A run peaking at 180,000 kB from
    // a 40,000 kB baseline reports 140,000.
    const qint64 baseline = statusKilobytes("VmRSS");
    QElapsedTimer timer;
    timer.start();
    const QSize size = runOnce(mode, path);
    // Nanoseconds, divided by 1000 when printed, so the parent receives microseconds.
    const qint64 firstRun = timer.nsecsElapsed();
    const qint64 peak = statusKilobytes("VmHWM");

    QList<qint64> steady;
    // Five more runs in the same process, after the first has touched its pages; the sorted middle
    // element, index 2, is the steady figure.
    for (int i = 0; i < 5; ++i) {
        timer.restart();
        runOnce(mode, path);
        steady << timer.nsecsElapsed();
    }
    std::sort(steady.begin(), steady.end());
    std::printf("%lld %lld %lld\n", firstRun / 1000, peak - baseline, steady[steady.size() / 2] / 1000);
    // A non-zero status makes the parent stop with qFatal, so an unreadable image cannot produce
    // timings.
    return size.isValid() ? 0 : 1;
}

// Builds the test photo in the given folder; seed 24 makes every run produce the same pixels, so
// results from separate runs compare.
QString generatePhoto(const QString& folder)
{
    QImage image(6000, 4000, QImage::Format_RGB32);
    QRandomGenerator random(24);
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Grain runs from -12 to 11. Each channel mixes a gradient, stepped bands and this
            // grain, and the mask wraps out-of-range values instead of clamping them, so -5
            // becomes 251.
            const int grain = int(random.bounded(24)) - 12;
            const int r = (x * 255 / image.width() + ((x / 97 + y / 61) % 5) * 20 + grain) & 0xFF;
            const int g = (y * 255 / image.height() + ((x / 43) % 7) * 15 + grain) & 0xFF;
            const int b = ((x + y) * 255 / (image.width() + image.height()) + grain) & 0xFF;
            row[x] = qRgb(r, g, b);
        }
    }
    const QString path = folder + QStringLiteral("/photo-24mp.jpg");
    QImageWriter writer(path, "jpeg");
    // A failed write stops the program, since nothing could be measured without the file.
    writer.setQuality(90);
    if (!writer.write(image))
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// One child's figures in parent units: the child prints microseconds and kilobytes, and runChild
// divides them by 1000 and 1024.
struct Sample {
    double firstMilliseconds;
    double firstPeakMegabytes;
    double steadyMilliseconds;
};

Sample runChild(const QString& mode, const QString& path)
{
    QProcess child;
    // Re-runs this same executable with --measure, which main routes to measure before any other
    // argument handling.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--measure"), mode, path});
    // Two minutes per child; a timeout or a non-zero exit ends the whole benchmark with the
    // child's error output.
    if (!child.waitForFinished(120'000) || child.exitCode() != 0)
        qFatal("measurement '%s' failed: %s", qPrintable(mode), child.readAllStandardError().constData());
    // Missing fields read as empty and convert to 0, so a short line yields zeros rather than a
    // crash.
    const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
    return Sample{fields.value(0).toDouble() / 1000.0, fields.value(1).toDouble() / 1024.0,
                  fields.value(2).toDouble() / 1000.0};
}

// Takes the element at size / 2 after sorting. That is the middle for odd counts and the upper of
// the two middle values for even ones (of 4 values, index 2). The list must not be empty.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    // What each child runs.
    if (arguments.size() == 4 && arguments[1] == QLatin1String("--measure"))
        return measure(arguments[2], arguments[3]);
    // The child check comes first, so --measure and its two arguments never reach
    // BenchCommandLine, which accepts at most two positionals here.
    BenchCommandLine line(argc, argv, usage, {}, {}, 2);
    const std::optional<QString> photo = line.existingFile(line.positional(0));
    const int rounds = line.count(line.positional(1), "ROUNDS", 5);
    // A status is set for --help or bad arguments; the benchmark runs only when there is none.
    if (const std::optional<int> status = line.exitStatus())
        return *status;

    // The folder lives until main returns, so a generated photo exists for every child; with a
    // given photo it stays empty.
    QTemporaryDir folder;
    const QString path = photo ? *photo : generatePhoto(folder.path());

    QList<Sample> full, normalized;
    // Full and normalise children alternate within each round, so a change in machine load affects
    // both series alike.
    for (int round = 0; round < rounds; ++round) {
        full << runChild(QStringLiteral("full"), path);
        normalized << runChild(QStringLiteral("normalize"), path);
    }
    // Pulls one field out of every sample through a member pointer and takes its median. Each
    // figure is therefore the median of its own field across processes, not a figure from one
    // chosen process.
    auto medianOf = [](const QList<Sample>& samples, double Sample::*field) {
        QList<double> values;
        for (const Sample& sample : samples)
            values << sample.*field;
        return median(values);
    };
    const double fullSteady = medianOf(full, &Sample::steadyMilliseconds);
    const double normalizedSteady = medianOf(normalized, &Sample::steadyMilliseconds);
    const double fullFirst = medianOf(full, &Sample::firstMilliseconds);
    const double normalizedFirst = medianOf(normalized, &Sample::firstMilliseconds);

    QTextStream out(stdout);
    out << "photo: " << path << " (" << QFileInfo(path).size() / 1024 << " kB), " << rounds << " processes each, medians\n";
    out << "full decode: steady " << fullSteady << " ms, first in process " << fullFirst << " ms, peak +"
        << medianOf(full, &Sample::firstPeakMegabytes) << " MB\n";
    out << "normalise:   steady " << normalizedSteady << " ms, first in process " << normalizedFirst << " ms, peak +"
        << medianOf(normalized, &Sample::firstPeakMegabytes) << " MB\n";
    // Ratios below 1 mean normalising is faster: 120 ms against 400 ms gives 0.30, within the 0.35
    // target.
    out << "time ratio:  steady " << normalizedSteady / fullSteady << ", first in process " << normalizedFirst / fullFirst
        << " (target at most 0.35)\n";
    out << "memory:      +" << medianOf(normalized, &Sample::firstPeakMegabytes) << " MB (target at most +100 MB)\n";
    return 0;
}

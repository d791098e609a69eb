// The object detector on a normalised 1536-pixel photograph, on 2 cores: its time against text
// recognition on the same image (target at most 0.5), its convolutions' rate against OpenBLAS
// sgemm on the same threads in the same run (target at least 0.3), and the peak resident size
// it adds (target at most 60 MB). Usage: see `usage` below.

#include "BenchCommandLine.h"
#include "ProcessStatus.h"
#include "Platform/Vision/ThreadLimit.h"

#include "BrisfellCore/ImageNormalizer.h"
#include "Platform/ModelRuntime/MatrixKernels.h"
#include "Platform/ModelRuntime/ThreadPool.h"
#include "Platform/ObjectDetection/CocoClasses.h"
#include "Platform/ObjectDetection/ObjectDetector.h"
#include "Platform/ObjectDetection/ObjectDetectorModel.h"
#include "Platform/Vision/OpaqueImage.h"
#include "Platform/Vision/TextLineRecognizer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUrl>

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

const char usage[] =
    "usage: object-detection [IMAGE ...]\n"
    "Times the object detector on a normalised 1536-pixel photograph on 2 cores against text recognition\n"
    "and its convolutions against OpenBLAS sgemm, and reports the peak resident size it adds. With\n"
    "images: the objects found in each, after normalisation, as the analysis sees them.\n"
    "  --help  print this and exit\n";

// Used to pin the process and as the thread count of the detector and of the sgemm pool, so all
// three agree.
constexpr int cores = 2;
// The machine is shared: every figure is the median of this many runs, and the runs of the
// detector and of sgemm alternate, so that both see the same load.
constexpr int repeats = 9;

// Sorted middle element; with repeats at 9 that is index 4, the fifth fastest.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Wall-clock milliseconds of one call of work, read from the nanosecond timer.
double millisecondsOf(const std::function<void()>& work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

// Keeps the process on the first two cores it may use, before any thread starts.
bool pinToCores(int count)
{
    cpu_set_t allowed;
    // Starts from the set the process is allowed, so a restricted environment picks from its own
    // cores. If the set cannot be read or set, the function returns false and the run continues
    // unpinned.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return false;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    // Takes allowed CPUs in ascending order until count are chosen; with fewer allowed, the set
    // holds all of them and setting it still succeeds.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    // Threads created later inherit this mask, which is why the call must precede the thread
    // pools.
    return sched_setaffinity(0, sizeof chosen, &chosen) == 0;
}

// OpenBLAS sgemm on square matrices, rows split over the pool as the detector splits its
// convolutions.
class SquareProduct {
public:
    // 1024 x 1024 matrices: one product is 1024^3, about 1.07 billion multiply-adds.
    static constexpr int size = 1024;

    // Multiply-adds per second of one product.
    double rate(ModelRuntime::ThreadPool& pool)
    {
        // BLAS itself is held to one thread, so the only parallelism is the pool's, matching the
        // detector's thread count.
        ModelRuntime::Kernels::setBlasThreads(1);
        const double milliseconds = millisecondsOf([&] {
            // Each task multiplies its band of rows [begin, end) of a by the whole of b into the
            // same rows of c. Bands do not overlap, so tasks write disjoint parts of c.
            pool.parallelFor(size, 128, [&](int begin, int end) {
                ModelRuntime::Kernels::multiply(end - begin, size, size, a.data() + std::size_t(begin) * size, size, b.data(), size,
                                                c.data() + std::size_t(begin) * size, size, 0.0f, ModelRuntime::fastestKernelPath());
            });
        });
        // A product taking 50 ms gives 1.07e9 / 0.05, about 21.5 GMAC/s.
        return double(size) * size * size / (milliseconds / 1e3);
    }

private:
    // Allocated once per object, so repeated rate calls reuse the same buffers.
    std::vector<float> a = std::vector<float>(std::size_t(size) * size, 0.5f);
    std::vector<float> b = std::vector<float>(std::size_t(size) * size, 0.25f);
    std::vector<float> c = std::vector<float>(std::size_t(size) * size);
};

void listObjects(const QStringList& paths)
{
    // One detector serves every image; boxes print as left, top, right, bottom.
    const ObjectDetection::ObjectDetector detector(ObjectDetectorModel::file(), cores);
    for (const QString& path : paths) {
        const NormalizedImage image = ImageNormalizer::normalize(ImageNormalizer::Source::url(QUrl::fromLocalFile(path)));
        std::printf("== %s\n", qPrintable(path));
        for (const ObjectDetection::DetectedObject& object : detector.detect(OpaqueImage::rgb(image.cgImage))) {
            const QRectF box = object.box;
            std::printf("%.3f  %-14s  box %.3f %.3f %.3f %.3f\n", double(object.score), qPrintable(CocoClasses::name(object.classIndex)),
                        box.left(), box.top(), box.right(), box.bottom());
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Arguments are checked before the thread limit, the pinning and the application start, so
    // --help and bad paths exit before any of them.
    BenchCommandLine line(argc, argv, usage, {}, {}, BenchCommandLine::anyNumber);
    const QStringList images = line.existingFiles(line.positionals());
    if (const std::optional<int> status = line.exitStatus())
        return *status;

    ThreadLimit::applyBeforeStart(argv);
    const bool pinned = pinToCores(cores);
    QCoreApplication application(argc, argv);
    // An empty model path means the model is absent; the run stops with status 1 before any image
    // is read.
    if (ObjectDetectorModel::file().isEmpty()) {
        std::fprintf(stderr, "object-detection: the model is not installed (run scripts/install-deps)\n");
        return 1;
    }
    if (!images.isEmpty()) {
        listObjects(images);
        return 0;
    }

    // Normalised once; the same RGB image feeds detection, text recognition and the convolution
    // profile.
    const QString photograph = QStringLiteral("/usr/share/doc/libdlib19.1/examples/faces/bald_guys.jpg");
    const NormalizedImage image = ImageNormalizer::normalize(ImageNormalizer::Source::url(QUrl::fromLocalFile(photograph)));
    const QImage rgb = OpaqueImage::rgb(image.cgImage);
    // The high-water mark is taken after the photograph is normalised, so the added figure counts
    // the detector and not the image.
    const double baselinePeakMb = double(statusKilobytes("VmHWM")) / 1024.0;

    std::vector<ObjectDetection::DetectedObject> objects;
    std::vector<double> detectionMs, convolutionRates;
    double multiplyAdds = 0;
    {
        const ObjectDetection::ObjectDetector detector(ObjectDetectorModel::file(), cores);
        // An untimed first detection absorbs first-use costs before the timed runs, and objects
        // keeps the last run's findings for printing.
        objects = detector.detect(rgb);
        for (int i = 0; i < repeats; ++i)
            detectionMs.push_back(millisecondsOf([&] { objects = detector.detect(rgb); }));
    }
    // The high-water mark keeps the detector's peak even though the detector was destroyed at the
    // end of the block.
    const double detectorPeakMb = double(statusKilobytes("VmHWM")) / 1024.0;

    TextLineRecognizer::recognize(image.cgImage, true);  // starts the recogniser
    std::vector<double> textMs;
    for (int i = 0; i < repeats; ++i)
        textMs.push_back(millisecondsOf([&] { TextLineRecognizer::recognize(image.cgImage, true); }));

    // The detector's convolutions and sgemm, alternating on one pool of the same size.
    std::vector<double> blasRates;
    {
        const ObjectDetection::ObjectDetector detector(ObjectDetectorModel::file(), cores);
        ModelRuntime::ThreadPool pool(cores);
        SquareProduct product;
        // This first rate is discarded; it warms the pool and the matrices before the alternating
        // loop.
        product.rate(pool);
        const ObjectDetection::GraphTensor input = ObjectDetection::ObjectDetector::inputTensor(rgb);
        for (int i = 0; i < repeats; ++i) {
            ObjectDetection::GraphExecutor::ConvolutionProfile profile;
            // Profiles only the convolutions, whose rate is their multiply-adds over their own
            // seconds, not over the whole detection time.
            detector.heatMaps(input, {}, &profile);
            convolutionRates.push_back(profile.multiplyAdds / profile.seconds);
            // The multiply-add count of a run, kept for the printed per-run GMAC figure.
            multiplyAdds = profile.multiplyAdds;
            blasRates.push_back(product.rate(pool));
        }
    }
    const double convolutionRate = median(convolutionRates), blasRate = median(blasRates);
    // The best runs, what the machine gives when the other work leaves it alone.
    const double bestConvolutionRate = *std::max_element(convolutionRates.begin(), convolutionRates.end());
    const double bestBlasRate = *std::max_element(blasRates.begin(), blasRates.end());

    std::printf("photograph %s, normalised to %d x %d, %s on %d cores (machine shared with other work)\n", qPrintable(photograph),
                image.cgImage.width(), image.cgImage.height(), pinned ? "pinned" : "NOT pinned", cores);
    for (const ObjectDetection::DetectedObject& object : objects)
        std::printf("  found %s %.2f\n", qPrintable(CocoClasses::name(object.classIndex)), double(object.score));
    std::printf("detection %.1f ms, text recognition %.1f ms (medians of %d): ratio %.2f (target <= 0.5)\n", median(detectionMs),
                median(textMs), repeats, median(detectionMs) / median(textMs));
    // A ratio of medians: 6 GMAC/s against 20 GMAC/s prints 0.30, just at the target.
    std::printf("convolutions %.2f GMAC/s (%.2f GMAC a run), OpenBLAS sgemm %.2f GMAC/s (medians of %d): ratio %.2f (target >= 0.3)\n",
                convolutionRate / 1e9, multiplyAdds / 1e9, blasRate / 1e9, repeats, convolutionRate / blasRate);
    std::printf("  best runs: convolutions %.2f GMAC/s, OpenBLAS sgemm %.2f GMAC/s: ratio %.2f\n", bestConvolutionRate / 1e9,
                bestBlasRate / 1e9, bestConvolutionRate / bestBlasRate);
    std::printf("  fastest detection %.1f ms, fastest text recognition %.1f ms: ratio %.2f\n",
                *std::min_element(detectionMs.begin(), detectionMs.end()), *std::min_element(textMs.begin(), textMs.end()),
                *std::min_element(detectionMs.begin(), detectionMs.end()) / *std::min_element(textMs.begin(), textMs.end()));
    // Both figures come before text recognition runs, so the difference is what the detector's
    // creation and runs raised the peak by, above the normalised photograph.
    std::printf("peak resident %.1f MB before the detector, %.1f MB after: %.1f MB added (target <= 60)\n", baselinePeakMb,
                detectorPeakMb, detectorPeakMb - baselinePeakMb);
    return 0;
}

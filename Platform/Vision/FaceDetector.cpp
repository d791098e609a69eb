#include "Platform/Vision/FaceDetector.h"

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Vision/OpaqueImage.h"

#include <QException>
#include <QHash>
#include <QLoggingCategory>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

Q_LOGGING_CATEGORY(logFaceDetector, "quillmoor.platform.FaceDetector", QtWarningMsg)

namespace FaceDetector {
namespace {

using Detector = dlib::frontal_face_detector;
using Pixels = dlib::array2d<unsigned char>;

// The detector's window is 80 pixels and its pyramid shrinks by 5/6 a level, so faces
// from 80 pixels up are found in the image as it is, smaller ones only in an enlarged copy.
// Of that copy only the levels finer than the image itself are scanned, beside the scan of
// the image: two scans of about equal cost, together what the whole enlarged pyramid would
// cost, that both cores can share once the text has been read. Images are enlarged, at
// most doubled, until the copy holds this many pixels.
// Measured on the annotated photographs shipped with dlib, tiled at their own size over a
// 1536 x 1152 frame (195 faces of 37-52 pixels; all 47 of 63-109 pixels are found anyway):
//   as it is:          0 small faces found, 130 ms on one core
//   enlarged 1.4 times: 109 (from about 50 pixels), 280 ms on one core, 135-155 ms on two
//   enlarged 1.6 times: 173, 360 ms on one core
//   doubled:           193, 550 ms on one core
// Text recognition of these frames takes 170-510 ms. On two cores, gathering all evidence
// of a frame took 1.05-1.43 times as long as its text recognition alone when enlarged 1.4
// times (1.03 as it is), up to 1.7 times when enlarged 1.6 times, up to 2.3 doubled. So a
// photograph of 1536 x 1152 is enlarged 1.4 times, one of 800 x 600 or smaller doubled.
constexpr double maximumUpsampling = 2.0;
constexpr double scannedPixelBudget = 3.5e6;
constexpr double pyramidStep = 6.0 / 5.0;

// A found face with more of its pixels in one colour than this is a drawing. Measured on
// dlib's annotated photographs and a few more of people (69 faces found) against charts,
// screenshots, diagrams and logos from Debian's documentation (27 images): no face found in a
// photograph had more than 5.4% of its pixels in one colour; the one "face" found in the
// drawings, the corner of a box plot, had 85%. The detector's confidence tells them apart
// less well: 0.15 to 0.31 for that corner, from 0.29 for real faces of 50 pixels.
constexpr double maximumFlatShare = 0.25;

double upsamplingFactor(const QSize& size)
{
    const double pixels = double(size.width()) * size.height();
    return std::clamp(std::sqrt(scannedPixelBudget / pixels), 1.0, maximumUpsampling);
}

// The pyramid levels of an image enlarged by this factor that are finer than the image; a
// level within a quarter step of the image's own scale is left to the scan of the image.
unsigned long levelsAbove(double factor)
{
    return static_cast<unsigned long>(std::max(1.0, std::ceil(std::log(factor) / std::log(pyramidStep) - 0.25)));
}

// The trained detector, with its pyramid cut after the given number of levels (0: all).
// Reading it takes a good part of a second, so it is read once and then copied.
const Detector& sharedDetector(unsigned long levels)
{
    static std::mutex guard;
    static std::map<unsigned long, std::unique_ptr<const Detector>> detectors;
    const std::lock_guard<std::mutex> lock(guard);
    std::unique_ptr<const Detector>& whole = detectors[0];
    if (!whole)
        whole = std::make_unique<const Detector>(dlib::get_frontal_face_detector());
    std::unique_ptr<const Detector>& detector = detectors[levels];
    if (!detector) {
        Detector::image_scanner_type scanner;
        scanner.copy_configuration(whole->get_scanner());
        scanner.set_max_pyramid_levels(levels);
        std::vector<Detector::feature_vector_type> weights;
        for (unsigned long index = 0; index < whole->num_detectors(); ++index)
            weights.push_back(whole->get_w(index));
        detector = std::make_unique<const Detector>(scanner, whole->get_overlap_tester(), weights);
    }
    return *detector;
}

Detector& threadDetector(unsigned long levels)
{
    // The detector keeps scratch state while it scans, so each thread has its own copy.
    thread_local std::map<unsigned long, Detector> detectors;
    auto found = detectors.find(levels);
    if (found == detectors.end())
        found = detectors.emplace(levels, sharedDetector(levels)).first;
    return found->second;
}

struct Detection {
    double confidence;
    QRectF box;  // in pixels of the image as given
};

// Scans the image's pyramid (all of it when `levels` is 0) one level at a time, so that a stop
// is noticed between levels, with the levels, sizes and boxes the whole detector would use.
std::vector<Detection> scan(const Pixels& pixels, unsigned long levels, double scaleX, double scaleY,
                            const std::stop_token& stop)
{
    const auto& configuration = sharedDetector(0).get_scanner();
    const unsigned long levelCount = levels == 0 ? configuration.get_max_pyramid_levels() : levels;
    dlib::pyramid_down<6> pyramid;
    Detector& detector = threadDetector(1);
    std::vector<Detection> detections;
    Pixels level;
    Pixels smaller;
    for (unsigned long index = 0; index < levelCount; ++index) {
        throwIfCancelled(stop);
        if (index > 0) {
            pyramid(index == 1 ? pixels : level, smaller);
            dlib::swap(level, smaller);
            if (static_cast<unsigned long>(level.nc()) < configuration.get_min_pyramid_layer_width()
                || static_cast<unsigned long>(level.nr()) < configuration.get_min_pyramid_layer_height())
                break;
        }
        std::vector<dlib::rect_detection> found;
        detector(index == 0 ? pixels : level, found);
        for (const dlib::rect_detection& detection : found) {
            const dlib::rectangle box = pyramid.rect_up(detection.rect, static_cast<unsigned int>(index));
            detections.push_back({detection.detection_confidence, QRectF(box.left() / scaleX, box.top() / scaleY,
                                                                         box.width() / scaleX, box.height() / scaleY)});
        }
    }
    return detections;
}

// The detector's own test of two boxes holding the same face.
bool sameFace(const dlib::test_box_overlap& test, const QRectF& a, const QRectF& b)
{
    const QRectF shared = a.intersected(b);
    const double inner = shared.width() * shared.height();
    if (inner <= 0)
        return false;
    const double areaA = a.width() * a.height();
    const double areaB = b.width() * b.height();
    return inner / (areaA + areaB - inner) > test.get_iou_thresh() || inner / areaA > test.get_percent_covered_thresh()
        || inner / areaB > test.get_percent_covered_thresh();
}

// A face seen at neighbouring levels, or by both scans, is kept once, as the more confident box.
std::vector<Detection> withoutDuplicates(std::vector<Detection> detections)
{
    std::sort(detections.begin(), detections.end(),
              [](const Detection& a, const Detection& b) { return a.confidence > b.confidence; });
    const dlib::test_box_overlap test = sharedDetector(0).get_overlap_tester();
    std::vector<Detection> kept;
    for (const Detection& candidate : detections)
        if (std::none_of(kept.begin(), kept.end(), [&](const Detection& face) { return sameFace(test, face.box, candidate.box); }))
            kept.push_back(candidate);
    return kept;
}

}

QList<FaceObservation> detect(const QImage& image, std::stop_token stop)
{
    QList<FaceObservation> faces;
    if (image.isNull())
        return faces;
    throwIfCancelled(stop);
    const QImage gray = OpaqueImage::grayscale(image);

    Pixels pixels(gray.height(), gray.width());
    for (int row = 0; row < gray.height(); ++row)
        std::copy_n(gray.constScanLine(row), gray.width(), &pixels[row][0]);

    const double width = gray.width();
    const double height = gray.height();
    const double factor = upsamplingFactor(gray.size());
    std::vector<Detection> found;
    if (factor > 1) {
        Pixels enlarged(std::lround(height * factor), std::lround(width * factor));
        dlib::resize_image(pixels, enlarged);
        QFuture<std::vector<Detection>> finer = QtConcurrent::run([&] {
            return scan(enlarged, levelsAbove(factor), enlarged.nc() / width, enlarged.nr() / height, stop);
        });
        try {
            found = scan(pixels, 0, 1, 1, stop);
        } catch (...) {
            // It reads the enlarged copy on this stack. Waiting rethrows its own failure (the
            // same stop, usually), which must not replace this one.
            try {
                finer.waitForFinished();
            } catch (...) {
            }
            throw;
        }
        std::vector<Detection> small;
        try {
            small = finer.result();
        } catch (const QUnhandledException& failure) {
            if (failure.exception())
                std::rethrow_exception(failure.exception());
            throw;
        }
        throwIfCancelled(stop);
        found.insert(found.end(), small.begin(), small.end());
    } else {
        found = scan(pixels, 0, 1, 1, stop);
    }
    found = withoutDuplicates(std::move(found));
    const QImage colour = OpaqueImage::rgb(image);
    for (const Detection& detection : found) {
        // The detector's boxes may reach past the image's edges.
        const QRectF pixelBox = detection.box.intersected(QRectF(0, 0, width, height));
        const double flat = flatShare(colour, pixelBox.toAlignedRect());
        qCDebug(logFaceDetector) << "face" << detection.confidence << "flat" << flat << "box" << pixelBox << "in" << gray.size();
        if (flat > maximumFlatShare)
            continue;
        faces.append(FaceObservation{QRectF(pixelBox.x() / width, 1.0 - pixelBox.bottom() / height,
                                            pixelBox.width() / width, pixelBox.height() / height)});
    }
    return faces;
}

double flatShare(const QImage& image, const QRect& box)
{
    const QRect inside = box & image.rect();
    if (inside.isEmpty())
        return 0;
    const QImage pixels = image.format() == QImage::Format_RGB888 ? image : image.convertToFormat(QImage::Format_RGB888);
    QHash<quint32, qsizetype> counts;
    qsizetype most = 0;
    for (int row = inside.top(); row <= inside.bottom(); ++row) {
        const uchar* pixel = pixels.constScanLine(row) + 3 * inside.left();
        for (int column = 0; column < inside.width(); ++column, pixel += 3) {
            const quint32 key = (quint32(pixel[0]) << 16) | (quint32(pixel[1]) << 8) | pixel[2];
            most = std::max(most, ++counts[key]);
        }
    }
    return static_cast<double>(most) / (static_cast<double>(inside.width()) * inside.height());
}

}

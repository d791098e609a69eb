#include "Platform/Vision/FaceDetector.h"

#include "Platform/Vision/OpaqueImage.h"

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>

#include <algorithm>
#include <cmath>

namespace FaceDetector {
namespace {

// The detector's window is 80 pixels, so smaller faces are found only in an enlarged
// image, at a cost that grows with the square of the factor. Images are enlarged, at most
// doubled, until the detector scans this many pixels: about what text recognition of a
// photograph costs, so that on two cores the faces are found while the text is read.
// Measured on the annotated photographs shipped with dlib, placed in a 1536 x 1152 frame:
// faces of 37-52 pixels are found 5 of 25 times as they are, 17 at 1.4 times, 25 when
// doubled; faces of 59-83 pixels 23 of 25 as they are. Doubling that frame takes 750 ms,
// against 150-300 ms for its text; as it is, 135 ms. A photograph of 1536 pixels is
// therefore scanned as it is (faces from about 80 pixels), one of 800 x 600 is enlarged
// 1.8 times (from 45 pixels), and smaller ones are doubled (from 40 pixels).
constexpr double maximumUpsampling = 2.0;
constexpr double scannedPixelBudget = 1.5e6;

double upsamplingFactor(const QSize& size)
{
    const double pixels = double(size.width()) * size.height();
    return std::clamp(std::sqrt(scannedPixelBudget / pixels), 1.0, maximumUpsampling);
}

dlib::frontal_face_detector& threadDetector()
{
    // The detector keeps scratch state while it scans, so each thread has its own.
    thread_local dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    return detector;
}

}

QList<FaceObservation> detect(const QImage& image)
{
    QList<FaceObservation> faces;
    if (image.isNull())
        return faces;
    const QImage gray = OpaqueImage::grayscale(image);

    dlib::array2d<unsigned char> pixels(gray.height(), gray.width());
    for (int row = 0; row < gray.height(); ++row)
        std::copy_n(gray.constScanLine(row), gray.width(), &pixels[row][0]);

    const double width = gray.width();
    const double height = gray.height();
    const double factor = upsamplingFactor(gray.size());
    std::vector<dlib::rectangle> found;
    double scaleX = 1;
    double scaleY = 1;
    if (factor > 1) {
        dlib::array2d<unsigned char> enlarged(std::lround(height * factor), std::lround(width * factor));
        dlib::resize_image(pixels, enlarged);
        scaleX = enlarged.nc() / width;
        scaleY = enlarged.nr() / height;
        found = threadDetector()(enlarged);
    } else {
        found = threadDetector()(pixels);
    }
    for (const dlib::rectangle& box : found) {
        // The detector's boxes may reach past the image's edges.
        const QRectF pixelBox = QRectF(box.left() / scaleX, box.top() / scaleY, box.width() / scaleX, box.height() / scaleY)
                                    .intersected(QRectF(0, 0, width, height));
        faces.append(FaceObservation{QRectF(pixelBox.x() / width, 1.0 - pixelBox.bottom() / height,
                                            pixelBox.width() / width, pixelBox.height() / height)});
    }
    return faces;
}

}

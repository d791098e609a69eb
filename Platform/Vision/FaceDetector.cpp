#include "Platform/Vision/FaceDetector.h"

#include "Platform/Vision/OpaqueImage.h"

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>

namespace FaceDetector {
namespace {

// The detector's window is 80 pixels; one doubling lets it find faces down to about 40
// pixels, which is how large a face in a group photograph of 1536 pixels tends to be.
constexpr int upsamplingSteps = 1;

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

    double scale = 1;
    for (int step = 0; step < upsamplingSteps; ++step) {
        dlib::pyramid_up(pixels);
        scale *= 2;
    }

    const std::vector<dlib::rectangle> found = threadDetector()(pixels);
    const double width = gray.width();
    const double height = gray.height();
    for (const dlib::rectangle& box : found) {
        // The detector's boxes may reach past the image's edges.
        const QRectF pixelBox = QRectF(box.left() / scale, box.top() / scale, box.width() / scale, box.height() / scale)
                                    .intersected(QRectF(0, 0, width, height));
        faces.append(FaceObservation{QRectF(pixelBox.x() / width, 1.0 - pixelBox.bottom() / height,
                                            pixelBox.width() / width, pixelBox.height() / height)});
    }
    return faces;
}

}

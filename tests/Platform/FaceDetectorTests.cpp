#include "Platform/Vision/FaceDetector.h"
#include "Support/VisionTestImages.h"

#include <gtest/gtest.h>

namespace {

TEST(FaceDetector, FindsTheAnnotatedFacesInAPhotograph)
{
    const QImage photo = VisionTestImages::dlibFacePhoto(QStringLiteral("2008_002506.jpg"));
    ASSERT_FALSE(photo.isNull()) << "scripts/install-deps installs dlib's example photographs";
    // The faces as annotated with the photograph, in pixels from the top-left corner.
    const QList<QRectF> annotated = {QRectF(329, 78, 109, 109), QRectF(224, 95, 91, 91), QRectF(125, 65, 90, 91)};

    const QList<FaceObservation> faces = FaceDetector::detect(photo);

    ASSERT_EQ(faces.size(), annotated.size());
    for (const QRectF& face : annotated) {
        double best = 0;
        for (const FaceObservation& found : faces)
            best = std::max(best, VisionTestImages::overlap(face, VisionTestImages::topLeftPixels(found.boundingBox, photo.size())));
        EXPECT_GT(best, 0.4) << face.x() << "," << face.y();
    }
}

TEST(FaceDetector, FindsSmallFacesInAGroupPhotograph)
{
    // Seven faces of about 37 pixels: below the detector's own window of 80.
    const QImage photo = VisionTestImages::dlibFacePhoto(QStringLiteral("2008_004176.jpg"));
    ASSERT_FALSE(photo.isNull());
    EXPECT_EQ(FaceDetector::detect(photo).size(), 7);
}

TEST(FaceDetector, FindsNoFaceWhereThereIsNone)
{
    EXPECT_TRUE(FaceDetector::detect(VisionTestImages::fixture(QStringLiteral("meadow-gradient.jpg"))).isEmpty());
    EXPECT_TRUE(FaceDetector::detect(VisionTestImages::fixture(QStringLiteral("flat-red.png"))).isEmpty());
}

}

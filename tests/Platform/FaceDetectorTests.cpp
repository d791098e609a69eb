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

TEST(FaceDetector, FindsFacesOfFiftyPixelsInAFullSizePhotograph)
{
    // The group photograph enlarged so that its seven faces are about 50 pixels, hung in a
    // frame of 1536 x 1152: too small for the detector's window at the frame's own size.
    const QImage group = VisionTestImages::dlibFacePhoto(QStringLiteral("2008_004176.jpg"));
    ASSERT_FALSE(group.isNull());
    const double scale = 50.0 / 37.0;
    const QPointF offset(700, 400);
    QImage frame(1536, 1152, QImage::Format_RGB32);
    frame.fill(QColor(128, 128, 128));
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(offset, QSizeF(group.size()) * scale), group);
    painter.end();
    const QList<QPointF> annotatedCorners = {{206, 230}, {162, 118}, {190, 82}, {326, 78}, {222, 98}, {110, 86}, {282, 102}};

    const QList<FaceObservation> faces = FaceDetector::detect(VisionTestImages::analysisForm(frame));

    EXPECT_EQ(faces.size(), annotatedCorners.size());
    for (const QPointF& corner : annotatedCorners) {
        const QRectF face(offset + corner * scale, QSizeF(37, 37) * scale);
        double best = 0;
        for (const FaceObservation& found : faces)
            best = std::max(best, VisionTestImages::overlap(face, VisionTestImages::topLeftPixels(found.boundingBox, frame.size())));
        EXPECT_GT(best, 0.4) << corner.x() << "," << corner.y();
    }
}

TEST(FaceDetector, FindsNoFaceWhereThereIsNone)
{
    // The corner of a box plot, whose axis label and grid the detector's window takes for a
    // face with a confidence of up to 0.31; and a photograph of a building's windows.
    for (const char* name : {"meadow-gradient.jpg", "flat-red.png", "boxplot-corner.png", "building-windows.jpg"}) {
        const QImage image = VisionTestImages::fixture(QString::fromLatin1(name));
        ASSERT_FALSE(image.isNull()) << name;
        EXPECT_TRUE(FaceDetector::detect(image).isEmpty()) << name;
    }
}

TEST(FaceDetector, DrawnAreasAreFlatAndPhotographedFacesAreNot)
{
    const QImage chart = VisionTestImages::fixture(QStringLiteral("boxplot-corner.png"));
    ASSERT_FALSE(chart.isNull());
    // Where the detector placed its "face" on the chart: the grey panel and the axis label.
    EXPECT_GT(FaceDetector::flatShare(chart, QRect(0, 93, 108, 125)), 0.8);
    EXPECT_DOUBLE_EQ(FaceDetector::flatShare(VisionTestImages::fixture(QStringLiteral("flat-red.png")), QRect(0, 0, 8, 8)), 1.0);

    const QImage photo = VisionTestImages::dlibFacePhoto(QStringLiteral("2008_002506.jpg"));
    ASSERT_FALSE(photo.isNull());
    for (const QRect face : {QRect(329, 78, 109, 109), QRect(224, 95, 91, 91), QRect(125, 65, 90, 91)})
        EXPECT_LT(FaceDetector::flatShare(photo, face), 0.1) << face.x();

    EXPECT_EQ(FaceDetector::flatShare(photo, QRect(-50, -50, 20, 20)), 0.0);  // wholly outside
}

}

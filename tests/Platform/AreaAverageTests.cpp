/*
 * Checks that AreaAverage::measure averages the pixels of a rectangle whose y is counted upward
 * from the image's bottom edge, clips the rectangle to the image, returns nothing when no pixel is
 * left, and averages stored bytes without unpremultiplying.
 */
#include "Platform/Vision/AreaAverage.h"
#include "Support/VisionTestImages.h"

#include <QPainter>
#include <gtest/gtest.h>

namespace {

// Qt paints top-down, so the blue band in rows 150 to 199 is the lowest quarter as measure sees
// it.
QImage redWithBlueBottomQuarter()
{
    QImage image(400, 200, QImage::Format_RGB32);
    image.fill(Qt::red);
    QPainter painter(&image);
    painter.fillRect(QRect(0, 150, 400, 50), Qt::blue);
    painter.end();
    return VisionTestImages::analysisForm(image);
}

TEST(AreaAverage, FlatRedImageAveragesToPureRed)
{
    const QImage red = VisionTestImages::fixture(QStringLiteral("flat-red.png"));
    EXPECT_EQ(AreaAverage::measure(red, QRect(QPoint(0, 0), red.size())), (AveragePixel{255, 0, 0, 255}));
}

TEST(AreaAverage, RectangleIsCountedFromTheLowerLeftCorner)
{
    const QImage image = redWithBlueBottomQuarter();
    struct Case {
        QRect extent;
        AveragePixel average;
    };
    const Case cases[] = {
        {QRect(0, 0, 400, 50), {0, 0, 255, 255}},      // the lowest rows
        {QRect(0, 150, 400, 50), {255, 0, 0, 255}},    // the highest rows
        {QRect(100, 25, 200, 50), {128, 0, 128, 255}}, // half of each, 127.5 rounded up
        {QRect(0, 0, 400, 200), {191, 0, 64, 255}},    // the whole image
    };
    for (const Case& test : cases)
        EXPECT_EQ(AreaAverage::measure(image, test.extent), test.average) << test.extent.y();
}

TEST(AreaAverage, OnlyPixelsInsideTheImageCount)
{
    const QImage image = redWithBlueBottomQuarter();
    // Clipped to the image this covers rows 0 to 49 from the bottom, all of them blue.
    EXPECT_EQ(AreaAverage::measure(image, QRect(-100, -100, 600, 150)), (AveragePixel{0, 0, 255, 255}));
    // A rectangle wholly outside the image, one of zero width and a null image all leave no
    // pixels, so no average.
    EXPECT_EQ(AreaAverage::measure(image, QRect(500, 0, 10, 10)), std::nullopt);
    EXPECT_EQ(AreaAverage::measure(image, QRect(0, 0, 0, 10)), std::nullopt);
    EXPECT_EQ(AreaAverage::measure(QImage(), QRect(0, 0, 10, 10)), std::nullopt);
}

TEST(AreaAverage, BytesAreAveragedAsStored)
{
    // Premultiplied half-transparent white is stored as 128,128,128,128.
    QImage image(10, 10, QImage::Format_RGBA8888_Premultiplied);
    image.fill(QColor(255, 255, 255, 128));
    const auto average = AreaAverage::measure(image, QRect(0, 0, 10, 10));
    ASSERT_TRUE(average);
    EXPECT_EQ(average->red, 128);
    EXPECT_EQ(average->alpha, 128);
}

}

#include "Platform/Vision/AreaAverage.h"

#include <opencv2/core.hpp>

#include <cmath>

namespace AreaAverage {

QRect topLeftRect(const QSize& imageSize, const QRect& extent)
{
    // A row y counted from the bottom is row height - 1 - y counted from the top, so the
    // rectangle's bottom edge at y becomes its top edge at height - (y + rows).
    const QRect flipped(extent.x(), imageSize.height() - (extent.y() + extent.height()),
                        extent.width(), extent.height());
    return flipped.intersected(QRect(QPoint(0, 0), imageSize));
}

std::optional<AveragePixel> measure(const QImage& image, const QRect& extent)
{
    if (image.isNull() || extent.isEmpty())
        return std::nullopt;
    const QImage rgba = image.format() == QImage::Format_RGBA8888_Premultiplied
        ? image
        : image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    const QRect rows = topLeftRect(rgba.size(), extent);
    if (rows.isEmpty())
        return std::nullopt;

    const cv::Mat pixels(rgba.height(), rgba.width(), CV_8UC4, const_cast<uchar*>(rgba.constBits()),
                         static_cast<size_t>(rgba.bytesPerLine()));
    const cv::Scalar mean = cv::mean(pixels(cv::Rect(rows.x(), rows.y(), rows.width(), rows.height())));
    const auto byte = [&](int channel) {
        return static_cast<quint8>(std::clamp(std::lround(mean[channel]), 0L, 255L));
    };
    return AveragePixel{byte(0), byte(1), byte(2), byte(3)};
}

}

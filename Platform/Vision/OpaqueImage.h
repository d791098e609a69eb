#pragma once

#include <QImage>

// The analyses look at opaque pixels; transparent parts of an image count as white, the
// backdrop such images are usually shown on.
namespace OpaqueImage {

QImage rgb(const QImage& image);        // Format_RGB888
QImage grayscale(const QImage& image);  // Format_Grayscale8, luma of rgb()

}

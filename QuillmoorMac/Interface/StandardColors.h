#pragma once

#include "QuillmoorMac/Interface/MacTheme.h"

#include <QColor>

// The desktop's standard accent hues, in their light and dark variants.
namespace StandardColors {

QColor orange(MacTheme::ColorScheme scheme);
QColor purple(MacTheme::ColorScheme scheme);
QColor cyan(MacTheme::ColorScheme scheme);
QColor blue(MacTheme::ColorScheme scheme);

}  // namespace StandardColors

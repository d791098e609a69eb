#pragma once

#include <QColor>

// The main window's visual vocabulary: six fixed sRGB colours and three roles that pick a
// colour by the current appearance.
namespace MacTheme {

inline constexpr QRgb canvasDarkRgb = 0xFF03070D;
inline constexpr QRgb panelDarkRgb = 0xFF08151B;
inline constexpr QRgb accentDarkRgb = 0xFF43FFD2;
inline constexpr QRgb accentLightRgb = 0xFF006955;
inline constexpr QRgb languageModelTintRgb = 0xFFB9A7FF;
inline constexpr QRgb heuristicTintRgb = 0xFFFFB36B;

const QColor& canvasDark();
const QColor& panelDark();
const QColor& accentDark();
const QColor& accentLight();
const QColor& languageModelTint();
const QColor& heuristicTint();

enum class ColorScheme { light, dark };
enum class Contrast { standard, increased };

// What a themed view reads from its environment each time it draws.
struct Appearance {
    ColorScheme colorScheme = ColorScheme::light;
    bool reduceTransparency = false;
    Contrast contrast = Contrast::standard;

    bool operator==(const Appearance&) const = default;
};

// The desktop's current appearance. Qt 6.4 has no colour-scheme hint, so the scheme is read from
// the application palette (dark when its window colour is dark); the desktop exposes no
// transparency or contrast preference to Qt here, so those two keep their defaults.
Appearance currentAppearance();

// The three roles: the dark value exactly in the dark scheme, the light value otherwise.
QColor windowBackground(ColorScheme scheme);
QColor barBackground(ColorScheme scheme);
QColor accent(ColorScheme scheme);

}  // namespace MacTheme

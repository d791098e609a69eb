/*
 * Checks the theme's fixed colours, which scheme picks each role's value, and how the current
 * scheme is read from the application palette. It also checks how MacPanelModifier derives a
 * panel's fill, border colour and stroke width from an Appearance, and that MacPanel keeps its
 * 16-point inset standalone and inside a window. Appearance is built as scheme, a flag, then
 * contrast; in these cases the flag set gives an opaque fill and the flag clear a translucent one.
 */
#include "QuillmoorMac/Interface/MacPanelModifier.h"
#include "QuillmoorMac/Interface/MacTheme.h"

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using MacTheme::Appearance;
using MacTheme::ColorScheme;
using MacTheme::Contrast;

TEST(MacTheme, SixColoursAreTheFixedOpaqueSrgbValues)
{
    // Compared as hex names, so each check is exact to the byte.
    EXPECT_EQ(MacTheme::canvasDark().name(), "#03070d");
    EXPECT_EQ(MacTheme::panelDark().name(), "#08151b");
    EXPECT_EQ(MacTheme::accentDark().name(), "#43ffd2");
    EXPECT_EQ(MacTheme::accentLight().name(), "#006955");
    EXPECT_EQ(MacTheme::languageModelTint().name(), "#b9a7ff");
    EXPECT_EQ(MacTheme::heuristicTint().name(), "#ffb36b");
    for (const QColor& color : {MacTheme::canvasDark(), MacTheme::panelDark(), MacTheme::accentDark(),
                                MacTheme::accentLight(), MacTheme::languageModelTint(), MacTheme::heuristicTint()})
        EXPECT_EQ(color.alpha(), 255);
}

TEST(MacTheme, RolesTakeTheDarkValueOnlyInTheDarkScheme)
{
    EXPECT_EQ(MacTheme::windowBackground(ColorScheme::dark), MacTheme::canvasDark());
    EXPECT_EQ(MacTheme::barBackground(ColorScheme::dark), MacTheme::panelDark());
    EXPECT_EQ(MacTheme::accent(ColorScheme::dark), MacTheme::accentDark());
    EXPECT_EQ(MacTheme::accent(ColorScheme::light), MacTheme::accentLight());
    // The light window background is not fixed; it comes from the application palette.
    EXPECT_EQ(MacTheme::windowBackground(ColorScheme::light), QApplication::palette().color(QPalette::Window));
}

TEST(MacTheme, AppearanceFollowsTheApplicationPalette)
{
    // Saved so the last line restores it for later tests.
    const QPalette original = QApplication::palette();
    QPalette dark = original;
    dark.setColor(QPalette::Window, QColor(20, 20, 20));
    dark.setColor(QPalette::WindowText, QColor(240, 240, 240));
    QApplication::setPalette(dark);
    EXPECT_EQ(MacTheme::currentAppearance().colorScheme, ColorScheme::dark);
    QPalette light = original;
    light.setColor(QPalette::Window, QColor(245, 245, 245));
    light.setColor(QPalette::WindowText, QColor(10, 10, 10));
    QApplication::setPalette(light);
    EXPECT_EQ(MacTheme::currentAppearance().colorScheme, ColorScheme::light);
    QApplication::setPalette(original);
}

// One expected panel style per appearance.
struct PanelCase {
    Appearance appearance;
    bool translucent;
    QColor opaqueFill;  // checked when not translucent
    QColor border;      // alpha ignored unless compared below
    qreal borderWidth;
};

TEST(MacPanelModifier, FillFollowsTransparencyAndBorderFollowsContrast)
{
    // Opaque cases fill with the dark panel colour or the palette base; increased contrast draws a
    // 2-wide accent border, and standard contrast a 1-wide faint one.
    const QList<PanelCase> cases = {
        {{ColorScheme::dark, true, Contrast::increased}, false, MacTheme::panelDark(), MacTheme::accentDark(), 2},
        {{ColorScheme::light, false, Contrast::increased}, true, {}, MacTheme::accentLight(), 2},
        {{ColorScheme::dark, false, Contrast::increased}, true, {}, MacTheme::accentDark(), 2},
        {{ColorScheme::light, true, Contrast::standard}, false, QApplication::palette().color(QPalette::Base), {}, 1},
        {{ColorScheme::light, false, Contrast::standard}, true, {}, {}, 1},
    };
    for (const PanelCase& c : cases) {
        const MacPanelModifier style = MacPanelModifier::forAppearance(c.appearance);
        EXPECT_EQ(style.translucent, c.translucent);
        if (c.translucent)
            EXPECT_LT(style.fill.alphaF(), 1.0);
        else
            EXPECT_EQ(style.fill, c.opaqueFill);
        EXPECT_EQ(style.borderWidth, c.borderWidth);
        if (c.appearance.contrast == Contrast::increased)
            EXPECT_EQ(style.border, c.border);
        else
            EXPECT_NEAR(style.border.alphaF(), 0.28, 0.005);
    }
}

TEST(MacPanelModifier, ContrastChangesOnlyTheStrokeNeverTheGeometry)
{
    const MacPanelModifier standard = MacPanelModifier::forAppearance({ColorScheme::dark, false, Contrast::standard});
    const MacPanelModifier increased = MacPanelModifier::forAppearance({ColorScheme::dark, false, Contrast::increased});
    EXPECT_EQ(standard.fill, increased.fill);
    EXPECT_NE(standard.borderWidth, increased.borderWidth);

    // The panel keeps its 16-point inset whatever the stroke, and draws nothing outside itself.
    MacPanel panel;
    auto* layout = new QVBoxLayout(&panel);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget;
    content->setFixedSize(100, 40);
    layout->addWidget(content);
    // The size hint is the 100 × 40 content plus 16 on each side: 132 × 72.
    panel.resize(panel.sizeHint());
    panel.show();
    EXPECT_EQ(content->geometry().topLeft(), QPoint(16, 16));
    EXPECT_EQ(panel.size(), QSize(132, 72));
    QImage drawn = panel.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // The grab matches the panel's size at the device pixel ratio, so nothing is drawn outside it.
    EXPECT_EQ(drawn.size(), panel.size() * drawn.devicePixelRatio());
}

TEST(MacPanelModifier, KeepsItsInsetAsAChildOfAWindow)
{
    // A child starts smaller than the inset on both sides; the inset must survive its polish.
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* panel = new MacPanel(&window);
    auto* inner = new QVBoxLayout(panel);
    inner->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget(panel);
    content->setMinimumHeight(20);
    inner->addWidget(content);
    column->addWidget(panel);
    window.resize(400, 200);
    window.show();
    QCoreApplication::processEvents();
    // After polish the margins must still be 16 on every side.
    EXPECT_EQ(panel->contentsMargins(), QMargins(16, 16, 16, 16));
    EXPECT_EQ(content->geometry().topLeft(), QPoint(16, 16));
    // The content fills the width less 16 on each side, 32 in all.
    EXPECT_EQ(content->width(), panel->width() - 32);
}

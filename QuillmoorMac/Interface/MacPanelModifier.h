#pragma once

#include "QuillmoorMac/Interface/MacTheme.h"

#include <QColor>
#include <QWidget>

// The panel style that frames the cards of the result editor and the disclosure sections:
// a rounded, filled shape with its border stroked inside the edge, so the stroke never grows it.
struct MacPanelModifier {
    static constexpr int contentInset = 16;
    static constexpr qreal cornerRadius = 12;

    QColor fill;
    bool translucent = false;  // the regular material instead of an opaque bar colour
    QColor border;
    qreal borderWidth = 1;

    static MacPanelModifier forAppearance(const MacTheme::Appearance& appearance);
};

// A container that draws the panel style behind its layout, for the appearance of the moment.
// A plain widget, not a frame: a frame resets its contents margins to its frame width when it
// is polished at a size smaller than the inset, and the content would lose its inset.
class MacPanel : public QWidget {
    Q_OBJECT
public:
    explicit MacPanel(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
};

#pragma once

#include "QuillmoorMac/Interface/MacPanelModifier.h"

class QToolButton;
class QVBoxLayout;

// A collapsible section in the panel style: a titled arrow button over its content. It starts
// collapsed; the expanded flag lives as long as the widget and is never stored.
class DisclosureSection : public MacPanel {
    Q_OBJECT
public:
    explicit DisclosureSection(const QString& title, QWidget* parent = nullptr);

    QToolButton* toggle() const { return toggleButton; }
    QWidget* content() const { return body; }
    // The content's column, inset 12 points at the top.
    QVBoxLayout* contentLayout() const { return bodyLayout; }
    bool isExpanded() const;
    void setExpanded(bool expanded);

private:
    QToolButton* toggleButton;
    QWidget* body;
    QVBoxLayout* bodyLayout;
};

#include "QuillmoorMac/Interface/SettingsPage.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

SettingsPage::SettingsPage(QWidget* parent) : QScrollArea(parent)
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto* canvas = new QWidget(this);
    auto* padding = new QHBoxLayout(canvas);
    padding->setContentsMargins(28, 22, 28, 22);
    content = new QWidget(canvas);
    content->setMaximumWidth(maximumContentWidth);
    stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(24);
    stack->addStretch(1);
    padding->addWidget(content, 1);
    padding->addStretch(0);  // takes what the width limit leaves, on the trailing side
    setWidget(canvas);
}

void SettingsPage::addWidget(QWidget* widget)
{
    // Kept above the closing stretch, so a short page stays at the top.
    stack->insertWidget(stack->count() - 1, widget);
}

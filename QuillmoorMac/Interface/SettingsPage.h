#pragma once

#include <QScrollArea>

class QVBoxLayout;

// The page of one settings tab: a vertically scrolling area holding a column of sections,
// 24 points apart, at most 620 points wide, padded 28 points at the sides and 22 at top and
// bottom, pinned to the top-leading corner.
class SettingsPage : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int maximumContentWidth = 620;

    explicit SettingsPage(QWidget* parent = nullptr);

    void addWidget(QWidget* widget);
    QWidget* column() const { return content; }

private:
    QWidget* content;
    QVBoxLayout* stack;
};

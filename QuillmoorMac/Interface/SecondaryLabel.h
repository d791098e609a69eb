#pragma once

#include <QLabel>

// Text in the secondary style: the palette's placeholder colour, kept in step when the desktop
// switches between light and dark.
class SecondaryLabel : public QLabel {
    Q_OBJECT
public:
    explicit SecondaryLabel(QWidget* parent = nullptr, qreal fontScale = 1.0);

protected:
    void changeEvent(QEvent* event) override;

private:
    void applySecondaryColor();
    bool applying = false;
};

#pragma once

#include <QVBoxLayout>
#include <QWidget>

class QLabel;

// One titled block of a settings page: the title in the headline font, then its content,
// 10 points apart, stretched to the page's width.
class SettingsSection : public QWidget {
    Q_OBJECT
public:
    explicit SettingsSection(const QString& title, QWidget* parent = nullptr);

    QString title() const;
    void addWidget(QWidget* widget);
    void addLayout(QLayout* layout);
    // A label on the leading side and the row's control after it; the control is named after
    // the label for screen readers unless it already has a name.
    QWidget* addLabelledRow(const QString& label, QWidget* content);

private:
    QLabel* titleLabel;
    QVBoxLayout* contentLayout;
};

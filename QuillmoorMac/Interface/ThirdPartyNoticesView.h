#pragma once

#include <QDialog>

class QPlainTextEdit;

// The open-source licence notices the application ships, shown as a sheet over the settings.
class ThirdPartyNoticesView : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* resourcePath = ":/ThirdPartyNotices.txt";
    static constexpr const char* unavailableText = "Third-party notices could not be loaded.";

    explicit ThirdPartyNoticesView(QWidget* parent = nullptr);

    // The whole file decoded as UTF-8, or the fallback sentence when it is missing, unreadable
    // or not UTF-8.
    static QString loadNotices(const QString& path);
    // The shipped notices, read once per process on first use; a failed read is not retried.
    static const QString& noticesText();

    QPlainTextEdit* textView() const { return text; }

private:
    QPlainTextEdit* text;
};

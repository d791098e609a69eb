#pragma once

#include "QuillmoorMac/Interface/SettingsPage.h"

#include <optional>

class AppUpdateController;
class QCheckBox;
class QLabel;
class QPushButton;

// The About tab: the version, the update controls, the product's links, the W3C guidance and
// the way to the open-source notices (`noticesRequested`).
class AboutSettingsTab : public SettingsPage {
    Q_OBJECT
public:
    AboutSettingsTab(AppUpdateController* updates, QWidget* parent = nullptr);

    // "Version <short> (<build>)", "Unknown" for a value that is missing.
    static QString versionText(const std::optional<QString>& shortVersion, const std::optional<QString>& build);
    // This build's version text.
    static QString buildVersionText();
    static QString updatesExplanation(const QString& feedHost);

    void refresh();

    QLabel* versionLabel() const { return version; }
    QPushButton* checkForUpdatesButton() const { return checkForUpdates; }
    QCheckBox* automaticChecksToggle() const { return automaticChecks; }
    QPushButton* noticesButton() const { return notices; }

signals:
    void noticesRequested();

private:
    AppUpdateController* updates;
    QLabel* version;
    QPushButton* checkForUpdates;
    QCheckBox* automaticChecks;
    QPushButton* notices;
};

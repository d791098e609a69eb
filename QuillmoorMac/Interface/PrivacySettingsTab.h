#pragma once

#include "QuillmoorMac/Interface/SettingsPage.h"

// The Privacy tab: three fixed statements on what the application does with data.
class PrivacySettingsTab : public SettingsPage {
    Q_OBJECT
public:
    explicit PrivacySettingsTab(QWidget* parent = nullptr);

    static QString updatesStatement(const QString& updateHost);
};

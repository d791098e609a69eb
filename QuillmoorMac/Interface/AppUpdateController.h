#pragma once

#include "Platform/Updater/StandardUpdaterController.h"

#include <QObject>
#include <QProcessEnvironment>

#include <memory>

// The application's owner of the updater. Decides once whether the updater runs at all; offers
// whether a check may start, a user-initiated check and the automatic-check setting.
class AppUpdateController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool automaticUpdateChecks READ automaticUpdateChecks WRITE setAutomaticUpdateChecks NOTIFY
                   automaticUpdateChecksWillChange)
public:
    // Switched off by QUILLMOOR_DISABLE_UPDATER=1 or the test-harness variables.
    static bool isUpdaterDisabled(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

    // No updater when `standardController` is null.
    explicit AppUpdateController(std::unique_ptr<StandardUpdaterController> standardController, QObject* parent = nullptr);
    ~AppUpdateController() override;

    // The application's one controller: the build's feed, started at once unless switched off.
    static std::unique_ptr<AppUpdateController> makeDefault(const QProcessEnvironment& environment =
                                                                QProcessEnvironment::systemEnvironment());

    StandardUpdaterController* standardController() const { return controller.get(); }
    bool updateCheckAllowed() const;
    void startUpdateCheck();
    bool automaticUpdateChecks() const;
    void setAutomaticUpdateChecks(bool enabled);

signals:
    // Emitted before the automatic-check setting changes; the only announcement.
    void automaticUpdateChecksWillChange();

private:
    std::unique_ptr<StandardUpdaterController> controller;
};

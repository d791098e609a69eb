#pragma once

#include "Platform/Updater/UpdateChecker.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QTimer>

#include <memory>

#include <QMessageBox>

// The updater the application owns: it says whether a check may start, runs the check the user
// asks for with its own result window, keeps the automatic-check setting and, when that is on,
// checks by itself at most once a day. It never downloads or installs anything.
class StandardUpdaterController : public QObject {
    Q_OBJECT
public:
    // The feed address and key this build was configured with, and the build's version.
    static UpdateChecker::Configuration buildConfiguration();

    static constexpr std::chrono::hours scheduledInterval{24};
    // The first scheduled check waits this long after start, so it never races the main window.
    static constexpr std::chrono::minutes firstScheduledDelay{2};

    StandardUpdaterController(UpdateChecker::Configuration configuration, std::unique_ptr<QSettings> settings,
                              QObject* parent = nullptr);
    ~StandardUpdaterController() override;

    // Starts scheduled checks (when the setting allows them).
    void startUpdater();

    // True when a feed is configured and no check is running now.
    bool canCheckForUpdates() const;
    // A check on the user's behalf; its answer shows in the updater's own window.
    void checkForUpdates();

    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool enabled);

    std::optional<QDateTime> lastCheckDate() const;
    // When the next scheduled check runs; none while none is scheduled.
    std::optional<QDateTime> nextScheduledCheck() const;
    QMessageBox* resultWindow() const { return shownWindow; }

signals:
    void checkFinished();

private:
    QCoro::Task<void> runCheck(bool userInitiated);
    void scheduleNext();

    UpdateChecker checker;
    std::unique_ptr<QSettings> settings;
    QTimer scheduledTimer;
    QDateTime scheduledDate;
    bool started = false;
    bool checking = false;
    QPointer<QMessageBox> shownWindow;
};

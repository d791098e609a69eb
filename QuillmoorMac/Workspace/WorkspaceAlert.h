#pragma once

#include <QMetaType>
#include <QString>
#include <QUuid>

#include <optional>

// The one confirmable action an alert may carry, handed back to the workspace on confirmation.
struct WorkspaceAlertAction {
    enum class Case { removeHistory };

    static WorkspaceAlertAction removeHistory(const QUuid& id) { return WorkspaceAlertAction{Case::removeHistory, id}; }

    Case kind = Case::removeHistory;
    QUuid jobID;

    bool operator==(const WorkspaceAlertAction&) const = default;
};

// A modal message for the user. Every alert raised gets a fresh id, so two alerts with equal
// texts are still distinct.
struct WorkspaceAlert {
    QUuid id = QUuid::createUuid();
    QString title;
    QString message;
    std::optional<QString> destructiveActionTitle;
    std::optional<WorkspaceAlertAction> action;

    // An alert with no action.
    static WorkspaceAlert notice(QString title, QString message)
    {
        WorkspaceAlert alert;
        alert.title = std::move(title);
        alert.message = std::move(message);
        return alert;
    }

    bool operator==(const WorkspaceAlert&) const = default;
};

Q_DECLARE_METATYPE(WorkspaceAlert)

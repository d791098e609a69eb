#pragma once

#include "BrisfellCore/AltTextOptions.h"
#include "BrisfellCore/AltTextResult.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

// One saved description: the history file's entry and the JSON export of one job.
struct MacHistoryRecord {
    QUuid id;            // the id of the job that produced it
    QDateTime createdAt;  // when the job was created; stored to whole seconds in UTC
    QString sourceName;
    AltTextResult result;
    QString editedText;  // the text the user kept, never absent
    AltTextOptions options;

    bool operator==(const MacHistoryRecord&) const = default;

    // Exactly six keys; the id in upper case, the date as "2025-03-01T09:30:00Z".
    QJsonObject toJson() const;
    // Every key is required. Throws DecodingError.
    static MacHistoryRecord fromJson(const QJsonObject& object);

    // Pretty-printed with sorted keys, as the history file and the export store it.
    static QByteArray encode(const QList<MacHistoryRecord>& records);
    QByteArray encode() const;
    // A JSON array of records. Throws DecodingError.
    static QList<MacHistoryRecord> decodeList(const QByteArray& data);
};

// The stored forms of the two fields that have one.
QString historyIdText(const QUuid& id);
QString historyDateText(const QDateTime& date);

#pragma once

#include "BrisfellCore/AltTextOptions.h"
#include "BrisfellCore/AltTextResult.h"
#include "BrisfellCore/BrisfellPipelineError.h"
#include "QuillmoorMac/Workspace/DescribeJobState.h"
#include "QuillmoorMac/Workspace/JobImageSource.h"
#include "QuillmoorMac/Workspace/MacHistoryRecord.h"

#include <QDateTime>
#include <QObject>
#include <QSizeF>
#include <QUrl>
#include <QUuid>

#include <memory>
#include <optional>

// One image in the workspace. Lives on the main thread; every change of an observable property
// emits its own signal and then `changed()`, so a view may watch either.
class DescribeJob : public QObject {
    Q_OBJECT
    Q_PROPERTY(DescribeJobState state READ state NOTIFY stateChanged)
    Q_PROPERTY(std::optional<AltTextResult> result READ result NOTIFY resultChanged)
    Q_PROPERTY(std::optional<QString> editedText READ editedText NOTIFY editedTextChanged)
    Q_PROPERTY(std::optional<BrisfellPipelineError> fallbackReason READ fallbackReason NOTIFY fallbackReasonChanged)
    Q_PROPERTY(std::optional<QString> localFallbackMessage READ localFallbackMessage NOTIFY localFallbackMessageChanged)
    Q_PROPERTY(std::optional<AltTextOptions> optionsUsed READ optionsUsed NOTIFY optionsUsedChanged)

public:
    // A new job from an import or a paste: a fresh id, created now, `ready`.
    DescribeJob(QString sourceName, JobImageSource imageSource, QSizeF originalDimensions);
    // A job rebuilt from history: no image, `described`, with the record's text and options.
    explicit DescribeJob(const MacHistoryRecord& record);

    static std::shared_ptr<DescribeJob> make(QString sourceName, JobImageSource imageSource, QSizeF originalDimensions);
    static std::shared_ptr<DescribeJob> fromRecord(const MacHistoryRecord& record);

    QUuid id() const { return jobID; }
    QString sourceName() const { return name; }
    const std::optional<JobImageSource>& imageSource() const { return source; }
    std::optional<QSizeF> originalDimensions() const { return dimensions; }
    QDateTime createdAt() const { return creationDate; }
    bool isHistory() const { return historyJob; }

    DescribeJobState state() const { return currentState; }
    const std::optional<AltTextResult>& result() const { return currentResult; }
    const std::optional<QString>& editedText() const { return currentEditedText; }
    const std::optional<BrisfellPipelineError>& fallbackReason() const { return currentFallbackReason; }
    const std::optional<QString>& localFallbackMessage() const { return currentLocalFallbackMessage; }
    const std::optional<AltTextOptions>& optionsUsed() const { return currentOptionsUsed; }

    void setState(DescribeJobState state);
    void setResult(std::optional<AltTextResult> result);
    void setEditedText(std::optional<QString> text);
    void setFallbackReason(std::optional<BrisfellPipelineError> reason);
    void setLocalFallbackMessage(std::optional<QString> message);
    void setOptionsUsed(std::optional<AltTextOptions> options);

    // A history job takes a newer version of its own record: the result, options and, unless
    // `keepEditedText`, the edited text, each announced only when it changed. False, changing
    // nothing, when the record is another job's (its id, creation date or source name differ).
    bool updateFromRecord(const MacHistoryRecord& record, bool keepEditedText);

    // True when the job has an image and no describe of it is in flight.
    bool canDescribe() const;
    // The file of a file-backed job; none for pasted data and history jobs.
    std::optional<QUrl> fileURL() const;

    // The history record with the given edited text; none without a result and options used.
    std::optional<MacHistoryRecord> record(const QString& editedText) const;
    // The record to export: the edited text, or the result's own text when never edited.
    std::optional<MacHistoryRecord> exportRecord() const;

signals:
    void stateChanged();
    void resultChanged();
    void editedTextChanged();
    void fallbackReasonChanged();
    void localFallbackMessageChanged();
    void optionsUsedChanged();
    void changed();

private:
    const QUuid jobID;
    const QString name;
    const std::optional<JobImageSource> source;
    const std::optional<QSizeF> dimensions;
    const QDateTime creationDate;
    const bool historyJob;

    DescribeJobState currentState;
    std::optional<AltTextResult> currentResult;
    std::optional<QString> currentEditedText;
    std::optional<BrisfellPipelineError> currentFallbackReason;
    std::optional<QString> currentLocalFallbackMessage;
    std::optional<AltTextOptions> currentOptionsUsed;
};

using DescribeJobPointer = std::shared_ptr<DescribeJob>;

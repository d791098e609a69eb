#pragma once

#include "Platform/Foundation/LocalizedError.h"

#include <QString>

// The single error vocabulary of the description pipeline. It carries no sentence
// of its own: the workspace turns each case into one.
class BrisfellPipelineError : public LocalizedError {
public:
    enum class Case {
        imageTooLarge,
        unknown,
        appleIntelligenceOff,
        modelDownloading,
        modelBusy,
        deviceNotEligible,
        imageUnreadable,
        safetyRefusal,
        timeout,
        contextWindowExceeded,
        visionFailedAll,
        notSupported,
        composerProducedEmpty,
    };

    static BrisfellPipelineError imageTooLarge(qint64 bytes);
    static BrisfellPipelineError unknown(const QString& text);
    // For the cases without a payload.
    explicit BrisfellPipelineError(Case kind);

    Case kind() const { return caseValue; }
    qint64 bytes() const { return byteCount; }  // imageTooLarge only
    QString text() const { return payloadText; }  // unknown only

    // The case name with its payload; users see the workspace's sentence instead.
    QString errorDescription() const override;

    bool operator==(const BrisfellPipelineError& other) const;

private:
    Case caseValue;
    qint64 byteCount = 0;
    QString payloadText;
};

QString rawValue(BrisfellPipelineError::Case kind);

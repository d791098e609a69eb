#pragma once

#include "Platform/Foundation/LocalizedError.h"

#include <QHashFunctions>
#include <QString>

// The errors of the local model providers, each with one fixed sentence for the user.
class LocalModelError : public LocalizedError {
public:
    enum class Case {
        invalidLoopbackEndpoint,
        serviceUnavailable,
        invalidResponse,
        responseTooLarge,
        noVisionModel,
        modelNotInstalled,
        remoteModelNotAllowed,
        emptyOutput,
        unsupportedHardware,
    };

    // Implicit, so that `throw LocalModelError(Case::emptyOutput)` and comparisons read naturally.
    LocalModelError(Case kind) : caseValue(kind) {}

    Case kind() const { return caseValue; }
    QString errorDescription() const override;

    bool operator==(const LocalModelError& other) const { return caseValue == other.caseValue; }

private:
    Case caseValue;
};

inline size_t qHash(const LocalModelError& error, size_t seed = 0) noexcept
{
    return ::qHash(int(error.kind()), seed);
}

#pragma once

#include <QString>

namespace SystemModel {

// Why the system language model cannot be used right now.
enum class UnavailableReason { deviceNotEligible, appleIntelligenceNotEnabled, modelNotReady, other };

// The system language model's own answer to "can you be used now?".
class Availability {
public:
    static Availability available();
    // `otherDescription` is read only for `UnavailableReason::other`.
    static Availability unavailable(UnavailableReason reason, const QString& otherDescription = QString());

    bool isAvailable() const { return availableNow; }
    UnavailableReason reason() const { return unavailableReason; }  // meaningful only when unavailable
    // The reason as text: its case name, or the platform's own description for `other`.
    QString reasonDescription() const;

    bool operator==(const Availability&) const = default;

private:
    Availability() = default;
    bool availableNow = true;
    UnavailableReason unavailableReason = UnavailableReason::other;
    QString otherDescription;
};

}  // namespace SystemModel

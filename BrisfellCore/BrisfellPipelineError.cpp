/*
 * Builds pipeline errors and compares and names them. A payload field matters only for the case
 * that owns it: bytes for imageTooLarge, text for unknown.
 */
#include "BrisfellCore/BrisfellPipelineError.h"

BrisfellPipelineError::BrisfellPipelineError(Case kind) : caseValue(kind) {}

BrisfellPipelineError BrisfellPipelineError::imageTooLarge(qint64 bytes)
{
    BrisfellPipelineError error(Case::imageTooLarge);
    // Only this factory sets byteCount; every other case keeps 0.
    error.byteCount = bytes;
    return error;
}

BrisfellPipelineError BrisfellPipelineError::unknown(const QString& text)
{
    BrisfellPipelineError error(Case::unknown);
    error.payloadText = text;
    return error;
}

bool BrisfellPipelineError::operator==(const BrisfellPipelineError& other) const
{
    if (caseValue != other.caseValue)
        return false;
    // Payloads are compared only for their own case, so two timeout errors are always equal.
    switch (caseValue) {
    case Case::imageTooLarge:
        return byteCount == other.byteCount;
    case Case::unknown:
        return payloadText == other.payloadText;
    default:
        return true;
    }
}

QString BrisfellPipelineError::errorDescription() const
{
    switch (caseValue) {
    case Case::imageTooLarge:
        // E.g. imageTooLarge(5000000) gives "imageTooLarge(bytes: 5000000)".
        return QStringLiteral("imageTooLarge(bytes: %1)").arg(byteCount);
    case Case::unknown:
        // The text alone, with no case name, e.g. "availability: busy".
        return payloadText;
    default:
        // Payload-free cases give their raw name, e.g. timeout gives "timeout".
        return rawValue(caseValue);
    }
}

QString rawValue(BrisfellPipelineError::Case kind)
{
    using Case = BrisfellPipelineError::Case;
    // Every enumerator is listed with no default, so adding a case without a name can draw a
    // compiler warning.
    switch (kind) {
    case Case::imageTooLarge: return QStringLiteral("imageTooLarge");
    case Case::unknown: return QStringLiteral("unknown");
    case Case::appleIntelligenceOff: return QStringLiteral("appleIntelligenceOff");
    case Case::modelDownloading: return QStringLiteral("modelDownloading");
    case Case::modelBusy: return QStringLiteral("modelBusy");
    case Case::deviceNotEligible: return QStringLiteral("deviceNotEligible");
    case Case::imageUnreadable: return QStringLiteral("imageUnreadable");
    case Case::safetyRefusal: return QStringLiteral("safetyRefusal");
    case Case::timeout: return QStringLiteral("timeout");
    case Case::contextWindowExceeded: return QStringLiteral("contextWindowExceeded");
    case Case::visionFailedAll: return QStringLiteral("visionFailedAll");
    case Case::notSupported: return QStringLiteral("notSupported");
    case Case::composerProducedEmpty: return QStringLiteral("composerProducedEmpty");
    }
    // Reached only for a value outside the enum, which yields an empty string.
    return QString();
}

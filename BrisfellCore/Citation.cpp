/*
 * Converts citations to and from two-key JSON and lists a fixed subset of the declared constants.
 */
#include "BrisfellCore/Citation.h"

#include "BrisfellCore/JsonReading.h"

QJsonObject Citation::toJson() const
{
    return QJsonObject{{QStringLiteral("standard"), standard}, {QStringLiteral("url"), url}};
}

Citation Citation::fromJson(const QJsonObject& object)
{
    // Both keys are required, matching the names toJson writes; a missing one throws.
    return Citation{JsonReading::requireString(object, QStringLiteral("standard")),
                    JsonReading::requireString(object, QStringLiteral("url"))};
}

const QList<Citation>& Citations::all()
{
    // A function-local static built on first call. It holds seven of the constants from the
    // header, not every one declared there.
    static const QList<Citation> citations{wcagNonTextContent, understandingNonTextContent, altDecisionTree,
                                           techniqueG94,       emojiUTS51,                  govUKImages,
                                           bbcImageAlternatives};
    return citations;
}

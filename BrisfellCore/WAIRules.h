#pragma once

#include "BrisfellCore/Citation.h"

#include <QByteArray>
#include <QHashFunctions>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// The fixed table of WAI rules that every composed result cites.
namespace WAIRules {

enum class ID {
    decorative,
    functional,
    informative,
    complex,
    textInImage,
    noImageOfPrefix,
    noNamedIdentification,
    noProtectedAttributeInfer,
    lengthCeiling,
    redundancyAvoidance,
};

QString rawValue(ID id);
std::optional<ID> idFromRawValue(const QString& raw);
const QList<ID>& allIDs();
// Ids order by their raw values as text.
bool operator<(ID lhs, ID rhs);

struct Rule {
    ID id;
    QString summary;
    QString userMessage;
    Citation citation;

    bool operator==(const Rule&) const = default;
    QJsonObject toJson() const;
};

const QList<Rule>& allRules();
// Every id has a rule; a missing one is a defect and stops the program.
const Rule& rule(ID id);
QString userMessage(ID id);
// The whole table sorted by id, one line, keys sorted, "/" unescaped; nothing when encoding fails.
std::optional<QByteArray> exportJSON();

inline size_t qHash(ID id, size_t seed = 0) noexcept
{
    return ::qHash(int(id), seed);
}

inline size_t qHash(const Rule& rule, size_t seed = 0) noexcept
{
    return qHashMulti(seed, rule.id, rule.summary, rule.userMessage, rule.citation);
}

}  // namespace WAIRules

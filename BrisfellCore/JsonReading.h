#pragma once

#include "BrisfellCore/DecodingError.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Strict readers for the stored JSON forms: a required key that is missing, or a
// value of the wrong JSON type, throws DecodingError. Unknown keys are ignored.
namespace JsonReading {

QJsonValue require(const QJsonObject& object, const QString& key);
QString requireString(const QJsonObject& object, const QString& key);
bool requireBool(const QJsonObject& object, const QString& key);
double requireDouble(const QJsonObject& object, const QString& key);
qint64 requireInteger(const QJsonObject& object, const QString& key);
QJsonArray requireArray(const QJsonObject& object, const QString& key);
QJsonObject requireObject(const QJsonObject& object, const QString& key);
QStringList requireStringArray(const QJsonObject& object, const QString& key);

// Absent or null gives nothing; any other type is a mismatch.
std::optional<QString> optionalString(const QJsonObject& object, const QString& key);
std::optional<double> optionalDouble(const QJsonObject& object, const QString& key);

QJsonObject asObject(const QJsonValue& value, const QString& key);
QString asString(const QJsonValue& value, const QString& key);

// An enumeration from its raw value: the exact case-sensitive text, else dataCorrupted.
template <typename Enum>
Enum requireRawValue(const QJsonValue& value, const QString& key, std::optional<Enum> (*parse)(const QString&))
{
    const QString text = asString(value, key);
    if (const auto parsed = parse(text))
        return *parsed;
    throw DecodingError(DecodingError::Kind::dataCorrupted, key, text);
}

// Floats are written in their shortest form so that 0.62f is stored as 0.62, not 0.62000000476837158.
double jsonNumber(float value);

}  // namespace JsonReading

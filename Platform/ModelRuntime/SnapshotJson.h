#pragma once

#include "Platform/ModelRuntime/ModelRuntimeError.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace ModelRuntime {

// The load error for a snapshot file that is missing, malformed or not understood.
ModelRuntimeError loadError(const QString& fileName, const QString& detail);

// A JSON object of a snapshot file; every failed read names the file and the key path.
class JsonSection {
public:
    JsonSection() = default;
    JsonSection(QString fileName, QString path, QJsonObject object);

    // Reads `fileName` in `directory`; a missing file yields none unless `required`.
    static std::optional<JsonSection> read(const QString& directory, const QString& fileName, bool required);

    const QString& fileName() const { return file; }
    const QJsonObject& object() const { return values; }
    bool contains(const QString& key) const { return values.contains(key) && !values.value(key).isNull(); }

    JsonSection section(const QString& key) const;
    std::optional<JsonSection> optionalSection(const QString& key) const;
    int integer(const QString& key, std::optional<int> fallback = std::nullopt) const;
    double number(const QString& key, std::optional<double> fallback = std::nullopt) const;
    QString string(const QString& key, std::optional<QString> fallback = std::nullopt) const;
    bool boolean(const QString& key, std::optional<bool> fallback = std::nullopt) const;
    QJsonArray array(const QString& key) const;

    // "file: key a.b" for messages about a value that was read but is not acceptable.
    ModelRuntimeError invalid(const QString& key, const QString& why) const;

private:
    QString keyPath(const QString& key) const;
    [[noreturn]] void missing(const QString& key) const;
    [[noreturn]] void wrongType(const QString& key, const char* expected) const;

    QString file;
    QString path;
    QJsonObject values;
};

}  // namespace ModelRuntime

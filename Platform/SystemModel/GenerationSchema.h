#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace SystemModel {

// The shape a guided generation must take: a record of named, described properties.
struct GenerationSchema {
    enum class PropertyType { stringList, string, optionalString };

    struct Property {
        QString name;
        QString description;
        PropertyType type;
        bool operator==(const Property&) const = default;
    };

    QString typeName;
    std::optional<QString> description;
    QList<Property> properties;  // in the order the model should generate them

    bool operator==(const GenerationSchema&) const = default;
};

// A guided generation's answer: one JSON value per schema property, keyed by its name
// (a string list is an array of strings; an absent optional string is null or missing).
using GeneratedContent = QJsonObject;

// Sampling settings of one request; an unset value leaves the model's default.
struct GenerationOptions {
    std::optional<double> temperature;
    std::optional<int> maximumResponseTokens;
    bool operator==(const GenerationOptions&) const = default;
};

}  // namespace SystemModel

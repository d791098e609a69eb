#pragma once

#include "Platform/Foundation/LocalizedError.h"

#include <QString>

namespace ObjectDetection {

// A graph model that cannot be loaded or run: a missing or malformed file, weights that do not
// match their manifest, or a graph that needs something the executor does not do.
class GraphModelError : public LocalizedError {
public:
    enum class Kind {
        missingFile,
        notRegularFile,        // a folder, a pipe or a device stands where a model file should be
        malformedModel,        // the model file is not a graph model this executor reads
        malformedManifest,     // the weights manifest is not understood
        weightSizeMismatch,    // the weight files do not hold what the manifest lists
        unsupportedOperation,  // the graph needs an operation (or setting of one) not implemented here
        malformedInput,        // a tensor handed to an operation has a shape it cannot take
    };

    GraphModelError(Kind kind, QString message);

    static GraphModelError missingFile(const QString& path);
    static GraphModelError notRegularFile(const QString& path);
    static GraphModelError malformedModel(const QString& detail);
    static GraphModelError malformedManifest(const QString& detail);
    static GraphModelError weightSizeMismatch(const QString& files, qint64 found, qint64 needed);
    static GraphModelError unsupportedOperation(const QString& op, const QString& node);
    static GraphModelError unsupportedSetting(const QString& op, const QString& node, const QString& setting);
    static GraphModelError malformedInput(const QString& node, const QString& detail);

    Kind kind() const { return errorKind; }
    QString errorDescription() const override { return message; }
    bool operator==(const GraphModelError& other) const { return errorKind == other.errorKind && message == other.message; }

private:
    Kind errorKind;
    QString message;
};

}  // namespace ObjectDetection

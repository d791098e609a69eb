/*
 * Builds the errors thrown while loading and planning a model. Each factory pairs a Kind with a
 * sentence for the user that quotes a path, a node or a detail. Details are placed mid-sentence
 * before a full stop, so callers pass lower-case clauses without end punctuation, such as "it
 * lists no nodes".
 */
#include "Platform/ObjectDetection/GraphModelError.h"

namespace ObjectDetection {

GraphModelError::GraphModelError(Kind kind, QString message) : errorKind(kind), message(std::move(message)) {}

GraphModelError GraphModelError::missingFile(const QString& path)
{
    // The path is quoted as the caller gave it, whether a model file or a weight file.
    return GraphModelError(Kind::missingFile, QStringLiteral("The model file “%1” is missing.").arg(path));
}

GraphModelError GraphModelError::notRegularFile(const QString& path)
{
    return GraphModelError(Kind::notRegularFile, QStringLiteral("The model file “%1” is not a regular file.").arg(path));
}

GraphModelError GraphModelError::malformedModel(const QString& detail)
{
    return GraphModelError(Kind::malformedModel, QStringLiteral("The model file is not a readable graph model: %1.").arg(detail));
}

GraphModelError GraphModelError::malformedManifest(const QString& detail)
{
    return GraphModelError(Kind::malformedManifest, QStringLiteral("The model's weights manifest is malformed: %1.").arg(detail));
}

GraphModelError GraphModelError::weightSizeMismatch(const QString& files, qint64 found, qint64 needed)
{
    // The chained arg calls fill %1 with the file list, then %2 and %3 with the byte counts found
    // and required.
    return GraphModelError(Kind::weightSizeMismatch,
                           QStringLiteral("The weight file %1 holds %2 bytes; the manifest lists %3.").arg(files).arg(found).arg(needed));
}

GraphModelError GraphModelError::unsupportedOperation(const QString& op, const QString& node)
{
    return GraphModelError(Kind::unsupportedOperation,
                           QStringLiteral("The model needs the operation %1 (node “%2”), which is not implemented.").arg(op, node));
}

// Shares Kind::unsupportedOperation, so only the message tells a missing setting from a missing
// operation. The multi-argument arg fills %1, %2 and %3 in argument order even though %3 comes
// first in the text.
GraphModelError GraphModelError::unsupportedSetting(const QString& op, const QString& node, const QString& setting)
{
    return GraphModelError(Kind::unsupportedOperation,
                           QStringLiteral("The model needs the operation %1 with %3 (node “%2”), which is not implemented.")
                               .arg(op, node, setting));
}

GraphModelError GraphModelError::malformedInput(const QString& node, const QString& detail)
{
    // Names the node that cannot run and appends the caller's reason.
    return GraphModelError(Kind::malformedInput, QStringLiteral("The node “%1” cannot run: %2.").arg(node, detail));
}

}  // namespace ObjectDetection

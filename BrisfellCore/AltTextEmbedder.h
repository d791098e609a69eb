#pragma once

#include "Platform/Foundation/LocalizedError.h"

#include <QByteArray>
#include <QHashFunctions>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <functional>
#include <stop_token>

// Writes a description into an image's own metadata, so that it travels with the file.
// Holds no state; both operations may run on any thread.
namespace AltTextEmbedder {

class EmbedError : public LocalizedError {
public:
    enum class Case {
        unreadableImage,
        unsupportedFormat,
        writeFailed,
    };

    // reason: a sentence saying why, where the case alone would leave the user guessing.
    explicit EmbedError(Case kind, QString reason = QString()) : caseValue(kind), reasonText(std::move(reason)) {}

    Case kind() const { return caseValue; }
    QString reason() const { return reasonText; }

    // The case name, followed by the reason when there is one: the workspace shows the error
    // by this description.
    QString errorDescription() const override;

    // By case only: the reason explains, it does not distinguish.
    bool operator==(const EmbedError& other) const { return caseValue == other.caseValue; }

private:
    Case caseValue;
    QString reasonText;
};

QString rawValue(EmbedError::Case kind);

size_t qHash(const EmbedError& error, size_t seed = 0) noexcept;

// Returns a copy of the image in the same format, with the same frames and every
// existing metadata field, carrying the description. Throws EmbedError. HEIC is re-encoded in a
// helper process: a stop request kills it and throws CancellationError.
QByteArray embed(const QByteArray& imageBytes, const QString& description, std::stop_token stop = {});

// Embeds, then writes the copy atomically into the temporary directory as
// "alt-text-embedded-XXXXXXXX.<extension>". Throws EmbedError or FileSystemError (also when
// the temporary directory does not exist).
QUrl writeTemporaryFile(const QByteArray& imageBytes, const QString& description);

}  // namespace AltTextEmbedder

template <>
struct std::hash<AltTextEmbedder::EmbedError> {
    size_t operator()(const AltTextEmbedder::EmbedError& error) const noexcept
    {
        return std::hash<int>()(static_cast<int>(error.kind()));
    }
};

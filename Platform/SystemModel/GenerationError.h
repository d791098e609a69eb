#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace SystemModel {

// A failure of the system language model while it generates a response.
class GenerationError : public std::exception {
public:
    enum class Kind {
        exceededContextWindowSize,
        assetsUnavailable,
        guardrailViolation,
        unsupportedGuide,
        unsupportedLanguageOrLocale,
        decodingFailure,
        rateLimited,
        concurrentRequests,
        refusal,
        other,  // a kind this interface does not name; the description says what happened
    };

    explicit GenerationError(Kind kind, QString debugDescription = QString());

    Kind kind() const { return errorKind; }
    // The model's description of the failure, or the kind's name when it gave none.
    QString description() const;
    const char* what() const noexcept override;

private:
    Kind errorKind;
    QString debugDescription;
    QByteArray whatText;
};

QString rawValue(GenerationError::Kind kind);

}  // namespace SystemModel

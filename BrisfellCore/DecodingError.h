#pragma once

#include "Platform/Foundation/LocalizedError.h"

#include <QString>

// Why a stored JSON form could not be read. Nothing is filled in by default.
class DecodingError : public LocalizedError {
public:
    enum class Kind { keyNotFound, typeMismatch, dataCorrupted };

    DecodingError(Kind kind, QString key, QString detail = QString());

    Kind kind() const { return errorKind; }
    QString key() const { return keyName; }
    QString errorDescription() const override;

private:
    Kind errorKind;
    QString keyName;
    QString detail;
};

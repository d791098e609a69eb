/*
 * Builds the sentence shown for a stored JSON form that could not be read, chosen by kind: a
 * missing key, a key of the wrong type, or an unknown value.
 */
#include "BrisfellCore/DecodingError.h"

DecodingError::DecodingError(Kind kind, QString key, QString detail)
    : errorKind(kind), keyName(std::move(key)), detail(std::move(detail))
{
}

QString DecodingError::errorDescription() const
{
    switch (errorKind) {
    case Kind::keyNotFound:
        return QStringLiteral("The data couldn’t be read because the key “%1” is missing.").arg(keyName);
    case Kind::typeMismatch:
        return QStringLiteral("The data couldn’t be read because “%1” isn’t in the correct format.").arg(keyName);
    case Kind::dataCorrupted:
        break;
    }
    // A data-corrupted error appends its detail after a colon only when one was given.
    return detail.isEmpty()
        ? QStringLiteral("The data couldn’t be read because “%1” holds an unknown value.").arg(keyName)
        : QStringLiteral("The data couldn’t be read because “%1” holds an unknown value: %2.").arg(keyName, detail);
}

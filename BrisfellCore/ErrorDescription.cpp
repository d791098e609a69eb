/*
 * Tries the error's dynamic type in order: our own errors give their sentence, generation errors
 * their description, anything else its what() text as UTF-8.
 */
#include "BrisfellCore/ErrorDescription.h"

#include "Platform/Foundation/LocalizedError.h"
#include "Platform/SystemModel/GenerationError.h"

QString describeError(const std::exception& error)
{
    if (const auto* localized = dynamic_cast<const LocalizedError*>(&error))
        return localized->errorDescription();
    if (const auto* generation = dynamic_cast<const SystemModel::GenerationError*>(&error))
        return generation->description();
    return QString::fromUtf8(error.what());
}

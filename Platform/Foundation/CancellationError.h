#pragma once

#include "Platform/Foundation/LocalizedError.h"

#include <QString>

#include <stop_token>

// The one error that ends work the user (or a closing view) cancelled. Every layer passes it on
// unchanged and never answers it with a fallback.
class CancellationError : public LocalizedError {
public:
    QString errorDescription() const override;
    bool operator==(const CancellationError&) const { return true; }
};

// Throws CancellationError when a stop was requested on the token.
void throwIfCancelled(const std::stop_token& stop);

#pragma once

#include "BrisfellCore/BrisfellPipelineError.h"

#include <QString>

#include <exception>

// The fixed English sentences the user sees for failures. The only place where a pipeline
// error becomes text; both functions are pure and may be called from any thread.
namespace WorkspaceMessages {

// The short status line for why the system language model was not used.
QString fallbackStatusText(const BrisfellPipelineError& reason);

// The one sentence shown for any error: the table's sentence for a pipeline error, else the
// error's own description.
QString errorMessage(const std::exception& error);
QString errorMessage(const std::exception_ptr& error);

// A byte count the way a file browser shows it: decimal units, adaptive precision
// ("52.4 MB", "980 KB", "12 bytes").
QString fileSizeText(qint64 bytes);

}  // namespace WorkspaceMessages

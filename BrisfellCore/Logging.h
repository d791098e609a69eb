#pragma once

#include <QLoggingCategory>

// The core's log categories, under its own subsystem identifier.
Q_DECLARE_LOGGING_CATEGORY(logPipelineFactory)
Q_DECLARE_LOGGING_CATEGORY(logVisionRecon)
Q_DECLARE_LOGGING_CATEGORY(logImageNormalizer)
Q_DECLARE_LOGGING_CATEGORY(logAltTextEmbedder)

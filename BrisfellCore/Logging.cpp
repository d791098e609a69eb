/*
 * Defines the core's four logging categories, each bound to its own category string.
 */
#include "BrisfellCore/Logging.h"

Q_LOGGING_CATEGORY(logPipelineFactory, "quillmoor.core.PipelineFactory")
Q_LOGGING_CATEGORY(logVisionRecon, "quillmoor.core.VisionRecon")
Q_LOGGING_CATEGORY(logImageNormalizer, "quillmoor.core.ImageNormalizer")
Q_LOGGING_CATEGORY(logAltTextEmbedder, "quillmoor.core.AltTextEmbedder")

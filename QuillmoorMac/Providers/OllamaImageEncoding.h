#pragma once

#include "BrisfellCore/NormalizedImage.h"

#include <QByteArray>

// The JPEG quality of every image sent to the Ollama server.
inline constexpr int ollamaJPEGQuality = 88;

// The normalised bitmap as JPEG at quality 0.88, not scaled again; throws LocalModelError
// invalidResponse when it cannot be encoded.
QByteArray encodeJPEG(const NormalizedImage& image);

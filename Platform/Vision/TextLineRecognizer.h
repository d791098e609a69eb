#pragma once

#include "Platform/Vision/VisionObservations.h"

#include <QImage>
#include <QList>
#include <QLocale>
#include <QStringList>

#include <optional>
#include <stop_token>

// Text recognition with Tesseract's LSTM engine: one observation per text line, with the
// line's reading as its single candidate and a confidence in 0…1.
namespace TextLineRecognizer {

// Throws VisionAnalysisError when the recogniser cannot start (for example, no English data),
// and CancellationError soon after a stop is requested on the token.
QList<RecognizedTextObservation> recognize(const QImage& image, bool usesLanguageCorrection, std::stop_token stop = {});

// English always, and the locale's language as well when its data is installed; in
// Tesseract's naming ("eng", "deu", "chi_sim").
QStringList recognitionLanguages(const QLocale& locale, const QStringList& installedLanguages);

// One word as the recogniser read it. `contrast` is the standard deviation of the grey
// levels inside the word's box: the strokes of real text stand out from their ground,
// while the "words" read from smooth areas of photographs do not.
struct RecognizedWord {
    QString text;
    float confidence = 0;  // 0…1
    double contrast = 0;
};

// The line made of the words that look like text, or no line when too little is left.
// The recogniser reads confident junk from textureless photographs; this keeps it out.
std::optional<RecognizedTextCandidate> filteredLine(const QList<RecognizedWord>& words);

// Whether a whole reading of an image is one stray fragment: a single word of two letters, or of
// at most four characters read less than surely. Photographs without text yield such fragments
// from texture ("at", "tact"); real text that short is a sign read clearly, or a number.
bool isLoneFragment(const QList<RecognizedTextObservation>& reading);

}

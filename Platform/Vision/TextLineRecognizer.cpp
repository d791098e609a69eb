#include "Platform/Vision/TextLineRecognizer.h"

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Vision/OpaqueImage.h"
#include "Platform/Vision/VisionAnalysisError.h"

#include <leptonica/allheaders.h>
#include <opencv2/core.hpp>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TextLineRecognizer {
namespace {

constexpr float minimumWordConfidence = 0.6f;
constexpr double minimumWordContrast = 15.0;
constexpr qsizetype minimumLineCharacters = 2;
// Short lines are where junk hides ("x", "ay", "4!"); they need a surer reading.
constexpr qsizetype shortLineCharacters = 4;
constexpr float minimumShortLineConfidence = 0.85f;

qsizetype letterOrDigitCount(const QString& text)
{
    qsizetype count = 0;
    for (const char32_t codePoint : text.toUcs4())
        if (QChar::isLetterOrNumber(codePoint))
            ++count;
    return count;
}

QString installedLanguagesKey()
{
    // Which languages exist is a property of the installation: ask once per process.
    static const QString languages = [] {
        setMsgSeverity(L_SEVERITY_NONE);
        tesseract::TessBaseAPI probe;
        probe.SetVariable("debug_file", "/dev/null");
        if (probe.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0)
            return QString();
        std::vector<std::string> available;
        probe.GetAvailableLanguagesAsVector(&available);
        QStringList installed;
        for (const std::string& language : available)
            installed.append(QString::fromStdString(language));
        return recognitionLanguages(QLocale::system(), installed).join(QLatin1Char('+'));
    }();
    return languages;
}

// Starting the engine costs far more than a page of recognition, and an engine must not
// be shared between threads, so each thread keeps the one it started.
tesseract::TessBaseAPI& threadEngine(bool usesLanguageCorrection)
{
    struct Engine {
        std::unique_ptr<tesseract::TessBaseAPI> api;
        bool usesLanguageCorrection = false;
    };
    thread_local Engine engine;
    if (engine.api && engine.usesLanguageCorrection == usesLanguageCorrection)
        return *engine.api;

    const QString languages = installedLanguagesKey();
    if (languages.isEmpty())
        throw VisionAnalysisError("Tesseract has no English recognition data");
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    const std::vector<std::string> names = {"debug_file", "load_system_dawg", "load_freq_dawg"};
    const std::string dictionary = usesLanguageCorrection ? "1" : "0";
    const std::vector<std::string> values = {"/dev/null", dictionary, dictionary};
    if (api->Init(nullptr, languages.toUtf8().constData(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0)
        throw VisionAnalysisError("Tesseract could not start for " + languages.toStdString());
    // Photographs hold text anywhere, in no particular layout.
    api->SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
    engine = Engine{std::move(api), usesLanguageCorrection};
    return *engine.api;
}

// Tesseract asks this between words whether to give up.
bool stopRequested(void* stop, int /*wordsSoFar*/)
{
    return static_cast<const std::stop_token*>(stop)->stop_requested();
}

QString ownedText(char* text)
{
    const QString result = QString::fromUtf8(text).trimmed();
    delete[] text;
    return result;
}

}

QStringList recognitionLanguages(const QLocale& locale, const QStringList& installedLanguages)
{
    QStringList languages = {QStringLiteral("eng")};
    QString own;
    if (locale.language() == QLocale::Chinese)
        own = locale.script() == QLocale::TraditionalChineseScript ? QStringLiteral("chi_tra") : QStringLiteral("chi_sim");
    else if (locale.language() != QLocale::C && locale.language() != QLocale::AnyLanguage)
        own = QLocale::languageToCode(locale.language(), QLocale::ISO639Part2T);
    if (!own.isEmpty() && !languages.contains(own) && installedLanguages.contains(own))
        languages.append(own);
    return languages;
}

std::optional<RecognizedTextCandidate> filteredLine(const QList<RecognizedWord>& words)
{
    QStringList kept;
    float confidenceSum = 0;
    qsizetype characters = 0;
    for (const RecognizedWord& word : words) {
        const qsizetype wordCharacters = letterOrDigitCount(word.text);
        if (wordCharacters == 0 || word.confidence < minimumWordConfidence || word.contrast < minimumWordContrast)
            continue;
        kept.append(word.text);
        confidenceSum += word.confidence;
        characters += wordCharacters;
    }
    if (characters < minimumLineCharacters)
        return std::nullopt;
    const float confidence = confidenceSum / static_cast<float>(kept.size());
    if (characters < shortLineCharacters && confidence < minimumShortLineConfidence)
        return std::nullopt;
    return RecognizedTextCandidate{kept.join(QLatin1Char(' ')), confidence};
}

QList<RecognizedTextObservation> recognize(const QImage& image, bool usesLanguageCorrection, std::stop_token stop)
{
    QList<RecognizedTextObservation> lines;
    if (image.isNull())
        return lines;
    throwIfCancelled(stop);
    tesseract::TessBaseAPI& engine = threadEngine(usesLanguageCorrection);
    const QImage gray = OpaqueImage::grayscale(image);
    const cv::Mat pixels(gray.height(), gray.width(), CV_8UC1, const_cast<uchar*>(gray.constBits()),
                         static_cast<size_t>(gray.bytesPerLine()));

    engine.SetImage(gray.constBits(), gray.width(), gray.height(), 1, static_cast<int>(gray.bytesPerLine()));
    // Normalised images are at most 1536 pixels, the size of a page at about this resolution;
    // it reads text in photographs more reliably than the usual 300.
    engine.SetSourceResolution(150);
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = &stopRequested;
    monitor.cancel_this = &stop;
    const int failed = engine.Recognize(&monitor);
    if (failed != 0 || stop.stop_requested()) {
        engine.Clear();
        throwIfCancelled(stop);
        throw VisionAnalysisError("Tesseract could not recognise the image");
    }

    QList<RecognizedWord> words;
    const auto finishLine = [&] {
        if (const auto line = filteredLine(words))
            lines.append(RecognizedTextObservation{{*line}});
        words.clear();
    };
    std::unique_ptr<tesseract::ResultIterator> iterator(engine.GetIterator());
    if (iterator && !iterator->Empty(tesseract::RIL_WORD)) {
        do {
            if (iterator->IsAtBeginningOf(tesseract::RIL_TEXTLINE))
                finishLine();
            int left = 0, top = 0, right = 0, bottom = 0;
            double contrast = 0;
            if (iterator->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) {
                const cv::Rect box = cv::Rect(left, top, right - left, bottom - top) & cv::Rect(0, 0, pixels.cols, pixels.rows);
                if (!box.empty()) {
                    cv::Scalar mean, deviation;
                    cv::meanStdDev(pixels(box), mean, deviation);
                    contrast = deviation[0];
                }
            }
            words.append(RecognizedWord{ownedText(iterator->GetUTF8Text(tesseract::RIL_WORD)),
                                        iterator->Confidence(tesseract::RIL_WORD) / 100.0f, contrast});
        } while (iterator->Next(tesseract::RIL_WORD));
    }
    finishLine();
    iterator.reset();
    engine.Clear();
    return lines;
}

}

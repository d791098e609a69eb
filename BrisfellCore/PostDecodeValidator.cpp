/*
 * Checks and repairs one composed alt-text result in a fixed order. It strips a leading "image
 * of"-style phrase, sanitizes language-model output and cuts to a platform budget. It then scrubs
 * protected-attribute words, capitalises, cleans the extracted text, rejects copies of prompt
 * examples and lowers confidence for very short text. Each repair that fires adds its standards
 * note once. Patterns and word lists live in function-local statics compiled on first use.
 */
#include "BrisfellCore/PostDecodeValidator.h"

#include "BrisfellCore/LanguageModelSanitizer.h"
#include "BrisfellCore/Text.h"

#include <QSet>

namespace {

using Text::Pattern;

// A text shorter than this reads as a fragment, not a description.
constexpr qsizetype shortTextLimit = 30;

// Matches an optional article, a picture noun and a linking word at the start: "A photo of a dog"
// loses "A photo of " and becomes "a dog", which tidied capitalises later.
const std::optional<Pattern>& openingPattern()
{
    static const std::optional<Pattern> pattern = Pattern::compile(
        QString::fromUtf16(
            uR"re(^\s*(?:an?\s+)?(?:image|photo(?:graph)?|picture|graphic|illustration|drawing|diagram|chart)\s+(?:of|showing|depicting|featuring|with)\s+)re"),
        Pattern::CaseInsensitive);
    return pattern;
}

// Texts a model writes when it found nothing to read, compared trimmed and lower-cased.
const QSet<QString>& emptyTextSet()
{
    // Holds the empty string too, so text that trims to nothing counts as no text.
    static const QSet<QString> set{
        QString(),
        QStringLiteral("(none)"),
        QStringLiteral("none"),
        QStringLiteral("n/a"),
        QStringLiteral("na"),
        QStringLiteral("null"),
        QStringLiteral("no text"),
        QStringLiteral("no text visible"),
        QStringLiteral("no readable text"),
        QStringLiteral("no text detected"),
        QStringLiteral("no text in image"),
        QStringLiteral("not applicable"),
        QStringLiteral("not available"),
    };
    return set;
}

// Phrases of the examples that the language-model prompts show; output that repeats one
// copied the example instead of describing the image.
const QStringList& samplePhrases()
{
    // Lowercased once so that lowercased output can be checked with a plain substring search.
    static const QStringList phrases = [] {
        QStringList lowered;
        for (const char16_t* phrase : {u"wooden cutting board on a kitchen counter",
                                       u"halved lemon, a knife, and a small ramekin",
                                       u"Apple Intelligence \u2014 On \u2014 Download model 7.2 GB",
                                       u"grey tabby cat curled on a brown blanket",
                                       u"bar chart showing quarterly sales rising from 100"})
            lowered.append(Text::lowercased(QString::fromUtf16(phrase)));
        return lowered;
    }();
    return phrases;
}

struct ScrubPatterns {
    QList<Pattern> attributeWords;
    QList<Pattern> appearanceWords;
};

const ScrubPatterns& scrubPatterns()
{
    static const ScrubPatterns patterns = [] {
        // Stated as attributes of a person, never inferable from a picture.
        static const char* const attributeWords[] = {
            "Asian",         "asian",           "Hispanic",         "hispanic",         "Latina",    "Latino",
            "latina",        "latino",          "Middle Eastern",   "middle eastern",   "Indigenous", "indigenous",
            "Native American", "African American", "African-American", "Christian",      "christian", "Muslim",
            "muslim",        "Jewish",          "jewish",           "Hindu",            "hindu",     "Buddhist",
            "buddhist",      "gay",             "lesbian",          "queer",            "trans",     "transgender",
            "cisgender",
        };
        // Skin-colour words, removed only together with the person they describe.
        static const char* const appearanceWords[] = {"white", "black", "Black", "brown", "Brown", "Caucasian",
                                                      "caucasian"};
        const QString personNouns = QStringLiteral(
            "(?:man|woman|boy|girl|child|people|person|men|women|kids?|teen|teens|teenager|teenagers|adult|adults)");
        // Up to twelve word or space characters may sit between the colour word and the person
        // noun, as in "white haired man".
        const QString gap = QString::fromUtf16(uR"re(\b(?:[\w\s]{0,12})?\s+)re");

        ScrubPatterns result;
        for (const char* word : attributeWords) {
            const QString escaped = Pattern::escaped(QString::fromUtf8(word));
            // Case-sensitive, word-bounded patterns, which is why both capitalisations are listed;
            // a word whose pattern fails to compile is left out.
            if (auto pattern = Pattern::compile(QStringLiteral("\\b") + escaped + QStringLiteral("\\b")))
                result.attributeWords.append(*pattern);
        }
        for (const char* word : appearanceWords) {
            const QString escaped = Pattern::escaped(QString::fromUtf8(word));
            // Colour word, gap and person noun form one case-insensitive pattern, so the whole
            // phrase is removed.
            if (auto pattern = Pattern::compile(QStringLiteral("\\b") + escaped + gap + personNouns + QStringLiteral("\\b"),
                                                Pattern::CaseInsensitive))
                result.appearanceWords.append(*pattern);
        }
        return result;
    }();
    return patterns;
}

void addNote(QList<StandardsNote>& notes, WAIRules::ID id)
{
    // Keeps at most one note per rule id, so repeated repairs do not stack.
    for (const StandardsNote& note : notes)
        if (note.ruleId == id)
            return;
    notes.append(StandardsNote(id));
}

bool isSentenceEnd(const QString& character)
{
    return character == u"." || character == u"!" || character == u"?";
}

bool isBlankOrPunctuation(char32_t codePoint)
{
    return Text::isBlank(codePoint) || Text::isPunctuation(codePoint);
}

// Cuts to at most `budget` characters, preferring a sentence end in the second half, then a
// word boundary marked with an ellipsis, and only as a last resort a hard cut.
QString cutToBudget(const QString& text, int budget)
{
    // Works in graphemes, so the cut never splits an emoji or a combining sequence.
    const QStringList characters = Text::graphemes(text).mid(0, budget);
    qsizetype lastSentenceEnd = -1;
    qsizetype lastSpace = -1;
    for (qsizetype i = 0; i < characters.size(); ++i) {
        if (isSentenceEnd(characters.at(i)))
            lastSentenceEnd = i;
        else if (characters.at(i) == u" ")
            lastSpace = i;
    }
    // A sentence end wins only in the second half: budget 20 on "A cat sits. It naps on a mat."
    // keeps "A cat sits." (full stop at index 10, half is 10); an earlier end falls through to the
    // word cut.
    if (lastSentenceEnd >= 0 && lastSentenceEnd >= budget / 2)
        return characters.mid(0, lastSentenceEnd + 1).join(QString());
    // Drops the partial word from the last space on, trims blanks and punctuation and appends an
    // ellipsis; the prefix holds at most budget minus one graphemes, so the ellipsis still fits.
    if (lastSpace >= 0)
        return Text::trimmingCharacters(characters.mid(0, lastSpace).join(QString()), isBlankOrPunctuation)
               + QStringLiteral("\u2026");
    // With no space inside the budget, the text is cut hard at exactly budget graphemes.
    return characters.join(QString());
}

// Removes words that state a person's protected attributes; nothing when none was found.
std::optional<QString> scrubProtectedAttributes(const QString& text, qint64 faceCount)
{
    QString scrubbed = text;
    // Attribute words are removed whether or not faces were found.
    for (const Pattern& pattern : scrubPatterns().attributeWords)
        scrubbed = pattern.replaceAll(scrubbed, QString());
    // Without a face in the image, "black" or "white" describes a thing, not a person.
    if (faceCount > 0) {
        for (const Pattern& pattern : scrubPatterns().appearanceWords)
            scrubbed = pattern.replaceAll(scrubbed, QString());
    }
    // Unchanged text returns nothing, so the caller adds no note and keeps its confidence.
    if (scrubbed == text)
        return std::nullopt;
    // Closes the gaps that removals leave: with a face, "a white man walks" becomes "a  walks",
    // then "a walks".
    scrubbed.replace(QStringLiteral("  "), QStringLiteral(" "));
    scrubbed.replace(QStringLiteral(" ,"), QStringLiteral(","));
    scrubbed.replace(QStringLiteral(" ."), QStringLiteral("."));
    return Text::trimmingCharacters(scrubbed, Text::isBlank);
}

QString tidied(const QString& text)
{
    QString trimmed = Text::trimmingWhitespaceAndNewlines(text);
    if (trimmed.isEmpty())
        return trimmed;
    const QString first = Text::graphemePrefix(trimmed, 1);
    // Only a lowercase first code point is changed; digits, capitals and symbols leave the text as
    // trimmed.
    if (!Text::isLowercase(first.toUcs4().value(0)))
        return trimmed;
    return Text::uppercased(first) + trimmed.mid(first.size());
}

std::optional<QString> cleanedExtractedText(const std::optional<QString>& extracted)
{
    if (!extracted)
        return std::nullopt;
    const QString trimmed = Text::trimmingWhitespaceAndNewlines(*extracted);
    const QString lowered = Text::lowercased(trimmed);
    if (emptyTextSet().contains(lowered))
        return std::nullopt;
    // Needs more than one grapheme once surrounding punctuation is gone: "A." is dropped, while
    // "OK" is kept in its original case.
    if (Text::graphemeCount(Text::trimmingCharacters(lowered, Text::isPunctuation)) > 1)
        return trimmed;
    return std::nullopt;
}

bool echoesSamplePhrase(const QString& text)
{
    const QString lowered = Text::lowercased(text);
    for (const QString& phrase : samplePhrases())
        if (lowered.contains(phrase))
            return true;
    return false;
}

}  // namespace

namespace PostDecodeValidator {

AltTextResult validate(const AltTextResult& result, const VisionEvidence& evidence, const AltTextOptions& options)
{
    // Anything not marked heuristic counts as language-model output and gets the sanitizer and the
    // sample-phrase check.
    const bool fromLanguageModel = result.composerKind != ComposerKind::heuristic;
    QString text = result.outputText;
    QList<StandardsNote> notes = result.standardsNotes;
    Confidence confidence = result.confidence;

    if (const auto& opening = openingPattern()) {
        const QString withoutOpening = opening->replaceAll(text, QString());
        if (withoutOpening != text) {
            text = withoutOpening;
            addNote(notes, WAIRules::ID::noImageOfPrefix);
        }
    }

    if (fromLanguageModel) {
        const LanguageModelSanitizer::Outcome sanitized = LanguageModelSanitizer::sanitize(text, evidence.ocrText);
        // When the sanitizer dropped a sentence and under 30 graphemes remain, the text is emptied
        // rather than kept as a fragment; any sanitizer change caps confidence at medium.
        if (sanitized.replacedColorCode || sanitized.droppedSentence) {
            const bool tooLittleLeft =
                sanitized.droppedSentence && Text::graphemeCount(sanitized.text) < shortTextLimit;
            text = tooLittleLeft ? QString() : sanitized.text;
            confidence = std::min(confidence, Confidence::medium);
        }
    }

    // Only platform presets are cut; WAI budgets never shorten the text here.
    if (LengthPresets::platformPresets().contains(options.lengthPreset)) {
        const int budget = characterBudget(options.lengthPreset);
        if (Text::graphemeCount(text) > budget) {
            text = cutToBudget(text, budget);
            addNote(notes, WAIRules::ID::lengthCeiling);
        }
    }

    // Runs after the budget cut, and scrubbing only removes text, so the result stays within
    // budget; a scrub always drops confidence to low.
    if (const auto scrubbed = scrubProtectedAttributes(text, evidence.faceCount)) {
        text = *scrubbed;
        addNote(notes, WAIRules::ID::noProtectedAttributeInfer);
        confidence = Confidence::low;
    }

    // Capitalising comes after the opening strip and the scrub, either of which can leave a
    // lowercase first word.
    text = tidied(text);
    const std::optional<QString> extractedText = cleanedExtractedText(result.extractedText);

    // A copied prompt example discards the text: the result keeps only subjects, composer kind and
    // notes, with no extracted text and low confidence.
    if (fromLanguageModel && echoesSamplePhrase(text)) {
        notes.append(StandardsNote(WAIRules::ID::informative));
        AltTextResult rejected;
        rejected.detectedSubjects = result.detectedSubjects;
        rejected.confidence = Confidence::low;
        rejected.standardsNotes = notes;
        rejected.composerKind = result.composerKind;
        return rejected;
    }

    const qsizetype length = Text::graphemeCount(text);
    // Text of 1 to 29 graphemes gets low confidence unless it is marked likely decorative; empty
    // text is left as it is.
    if (!result.isLikelyDecorative && length >= 1 && length < shortTextLimit)
        confidence = Confidence::low;

    // containsText holds only when the composer said so and cleaned extracted text survived.
    return AltTextResult{text,
                         result.longDescription,
                         result.isLikelyDecorative,
                         result.containsText && extractedText.has_value(),
                         extractedText,
                         result.detectedSubjects,
                         confidence,
                         notes,
                         result.composerKind};
}

}  // namespace PostDecodeValidator

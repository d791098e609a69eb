/*
 * Exercises PostDecodeValidator::validate, which takes a composed AltTextResult with its
 * VisionEvidence and AltTextOptions and returns a cleaned copy, along with the sentence splitter
 * and Text helpers it relies on. The builders at the top make a result carrying one informative
 * note, options that differ only in length preset, and evidence holding a face count and optional
 * recognised text, so each test varies just what it checks. Assertions read the output text, the
 * confidence and the ordered list of note ids the validator appends. The last tests call validate
 * from several threads against single-threaded results, and check pattern escaping and
 * grapheme-aware trimming.
 */
#include "BrisfellCore/LanguageModelSanitizer.h"
#include "BrisfellCore/PostDecodeValidator.h"
#include "BrisfellCore/Text.h"
#include "Support/QStringPrinter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Turns a null-terminated UTF-16 literal into a QString, so tables can hold char16_t pointers with
// accents, combining marks and surrogate-pair emoji.
QString u(const char16_t* text)
{
    return QString::fromUtf16(text);
}

// Defaults to heuristic text at high confidence, so a test sees a confidence drop only if validate
// itself lowers it.
AltTextResult resultWithText(const QString& text, ComposerKind kind = ComposerKind::heuristic,
                             Confidence confidence = Confidence::high)
{
    AltTextResult result;
    result.outputText = text;
    result.confidence = confidence;
    // Every result starts with exactly one informative note; tests that count notes measure only
    // what validate appended after it.
    result.standardsNotes = {StandardsNote(WAIRules::ID::informative)};
    result.composerKind = kind;
    return result;
}

// Only the length preset varies: tone, OCR inclusion, image type and the en_GB locale stay fixed
// for every call.
AltTextOptions optionsFor(LengthPreset preset)
{
    return AltTextOptions{preset, Tone::neutral, IncludeOCR::whenMeaningful, ImageTypeOverride::automatic,
                          QStringLiteral("en_GB")};
}

// Builds evidence with a face count and optional recognised text; faceCount matters to the
// protected-attribute scrub, ocrText to the language-model clean-up.
VisionEvidence evidenceWith(qint64 faceCount, std::optional<QString> ocrText = std::nullopt)
{
    VisionEvidence evidence;
    evidence.faceCount = faceCount;
    evidence.ocrText = ocrText;
    return evidence;
}

// Empty evidence and the standardWAI preset are the defaults, so most tests pass only the result.
AltTextResult validate(const AltTextResult& result, const VisionEvidence& evidence = {},
                       LengthPreset preset = LengthPreset::standardWAI)
{
    return PostDecodeValidator::validate(result, evidence, optionsFor(preset));
}

// Keeps the notes in order and keeps duplicates, so tests can compare exact sequences and count
// repeats.
QList<WAIRules::ID> noteIds(const AltTextResult& result)
{
    QList<WAIRules::ID> ids;
    for (const StandardsNote& note : result.standardsNotes)
        ids.append(note.ruleId);
    return ids;
}

QString repeated(const QString& unit, qsizetype count)
{
    return unit.repeated(count);
}

// Language-model text, the recognised text of the image, and what the clean-up leaves.
struct CleanUpCase {
    const char16_t* text;
    std::optional<QString> ocr;
    const char16_t* expected;
    // The confidence expected after validation, given that every case starts at high.
    Confidence confidence;
};

// Taking the array by reference lets the size come from the table; each case starts at high
// confidence with no faces, the given composer kind and the case's recognised text, and the output
// is printed when confidence differs.
template <std::size_t count>
void expectCleanUp(const CleanUpCase (&cases)[count], ComposerKind kind)
{
    for (const CleanUpCase& c : cases) {
        const AltTextResult validated = validate(resultWithText(u(c.text), kind), evidenceWith(0, c.ocr));
        EXPECT_EQ(validated.outputText, u(c.expected));
        EXPECT_EQ(validated.confidence, c.confidence) << validated.outputText.toStdString();
    }
}

// Only a leading phrase naming the medium is removed, even after blanks, in any letter case and
// across a line break, and the next letter is then upper-cased. "Photo:", a mid-sentence "image
// of" and the longer word "Imagery" all stay.
TEST(PostDecodeValidator, RemovesAnImageOfOpeningOnly)
{
    struct Case {
        const char16_t* text;
        const char16_t* expected;
        bool removed;
    } const cases[] = {
        {u"Image of a dog on grass.", u"A dog on grass.", true},
        {u"A photograph showing two cyclists on a mountain road at dawn.", u"Two cyclists on a mountain road at dawn.",
         true},
        {u"  an ILLUSTRATION depicting\n a harbour at night with fishing boats", u"A harbour at night with fishing boats",
         true},
        {u"Chart of monthly rainfall in the valley", u"Monthly rainfall in the valley", true},
        {u"Photo: a cat asleep on a sunny windowsill", u"Photo: a cat asleep on a sunny windowsill", false},
        {u"The image of a dog is printed on the mug in red", u"The image of a dog is printed on the mug in red", false},
        {u"Imagery of a coastline with cliffs and a lighthouse", u"Imagery of a coastline with cliffs and a lighthouse",
         false},
    };
    for (const Case& c : cases) {
        const AltTextResult validated = validate(resultWithText(u(c.text)));
        EXPECT_EQ(validated.outputText, u(c.expected));
        // The noImageOfPrefix note appears exactly when the opening was removed.
        EXPECT_EQ(noteIds(validated).contains(WAIRules::ID::noImageOfPrefix), c.removed) << validated.outputText.toStdString();
    }
}

// "A dog on grass." is 15 characters, under the 30 that the short-text rule needs, so confidence
// falls from high to low.
TEST(PostDecodeValidator, OpeningNoteIsAddedOnceAndShortTextLosesConfidence)
{
    AltTextResult result = resultWithText(QStringLiteral("Image of a dog on grass."));
    const AltTextResult first = validate(result);
    EXPECT_EQ(first.outputText, QStringLiteral("A dog on grass."));
    EXPECT_EQ(noteIds(first), (QList{WAIRules::ID::informative, WAIRules::ID::noImageOfPrefix}));
    EXPECT_EQ(first.confidence, Confidence::low);

    // With the note already present before validation, the second call must not append another
    // copy.
    result.standardsNotes.append(StandardsNote(WAIRules::ID::noImageOfPrefix));
    EXPECT_EQ(noteIds(validate(result)), (QList{WAIRules::ID::informative, WAIRules::ID::noImageOfPrefix}));
}

// A six-digit code from a model becomes a colour name. Once any clean-up happens, confidence is
// capped at medium, and text left under 30 characters drops to low.
TEST(PostDecodeValidator, ReplacesColorCodesInLanguageModelText)
{
    const CleanUpCase cases[] = {
        // Short after the clean-up, so the final confidence is low rather than the capped medium.
        {u"The sky is #3366CC blue.", std::nullopt, u"The sky is blue.", Confidence::low},
        {u"The wall behind the old oak desk is painted #3366CC.", std::nullopt,
         u"The wall behind the old oak desk is painted blue.", Confidence::medium},
        {u"Squares of #141414 and #F0F0F0 cover the whole kitchen floor.", std::nullopt,
         u"Squares of black and white cover the whole kitchen floor.", Confidence::medium},
        // A code that the image itself shows stays, whatever its letter case there.
        {u"A paint swatch card labelled #3366CC in bold type.", QStringLiteral("Swatch\n#3366cc"),
         u"A paint swatch card labelled #3366CC in bold type.", Confidence::high},
        // No digit, so it reads as a word, not a code.
        {u"A hashtag #ABCDEF printed on a cotton tote bag.", std::nullopt,
         u"A hashtag #ABCDEF printed on a cotton tote bag.", Confidence::high},
    };
    // Ollama output goes through the language-model clean-up, unlike the default heuristic kind.
    expectCleanUp(cases, ComposerKind::ollama);
}

// A code is dropped when a colour word stands beside it, with any parentheses round it. After a
// tone word such as "dark", a hue name is added, but black would only repeat the tone and is left
// out. A code next to "painted", "a" or a comma is still named, and a parenthesised code beside a
// non-colour word keeps its parentheses.
TEST(PostDecodeValidator, LeavesOutColorCodesThatTheWordsBesideThemAlreadyName)
{
    const CleanUpCase cases[] = {
        {u"A dark gray (#1A1A1A) wall behind a wooden bench.", std::nullopt,
         u"A dark gray wall behind a wooden bench.", Confidence::medium},
        {u"A sofa in navy blue #1F2A44 beside a tall window.", std::nullopt,
         u"A sofa in navy blue beside a tall window.", Confidence::medium},
        {u"A (#B22222) Red door at the end of a narrow lane.", std::nullopt,
         u"A Red door at the end of a narrow lane.", Confidence::medium},
        // A tone word keeps the name that adds a hue, and drops the one that only repeats it.
        {u"A dark #2A4AA0 wall behind a wooden bench.", std::nullopt, u"A dark blue wall behind a wooden bench.",
         Confidence::medium},
        {u"A dark #1A1A1A wall behind a wooden bench.", std::nullopt, u"A dark wall behind a wooden bench.",
         Confidence::medium},
        // Words that are no colour, and punctuation, leave the code to be named.
        {u"Walls painted #1A1A1A, with a #F0F0F0 ceiling above the desk.", std::nullopt,
         u"Walls painted black, with a white ceiling above the desk.", Confidence::medium},
        {u"A wall (#1A1A1A) behind a small wooden bench.", std::nullopt,
         u"A wall (black) behind a small wooden bench.", Confidence::medium},
    };
    // The same rules hold for the mlx composer.
    expectCleanUp(cases, ComposerKind::mlx);
}

// A sentence naming the analysis is dropped. If the rest is too short, the output becomes empty
// but confidence stays medium, since the short-text rule spares empty text. Sentences end at ., !
// or ? and are rejoined with single spaces. Terms that also appear in the recognised text keep
// their sentence.
TEST(PostDecodeValidator, DropsSentencesThatTalkAboutTheAnalysis)
{
    const CleanUpCase cases[] = {
        // What is left is too short to stand alone.
        {u"A red barn. The vision evidence shows a field.", std::nullopt, u"", Confidence::medium},
        {u"A red barn stands beside a long gravel road. The vision evidence shows a field.", std::nullopt,
         u"A red barn stands beside a long gravel road.", Confidence::medium},
        {u"Saliency is high here! A red barn stands beside a long gravel road?  Classification: barn.", std::nullopt,
         u"A red barn stands beside a long gravel road?", Confidence::medium},
        // Terms the image itself shows keep their sentence.
        {u"A poster that reads OCR Rocks in tall letters. Faces were detected nearby.", QStringLiteral("ocr rocks"),
         u"A poster that reads OCR Rocks in tall letters.", Confidence::medium},
        // A three-digit code is not replaced but still marks analysis talk.
        {u"A quiet harbour with small fishing boats at dawn. Accent #FA0 throughout.", std::nullopt,
         u"A quiet harbour with small fishing boats at dawn.", Confidence::medium},
        {u"A quiet harbour with small fishing boats at dawn.", std::nullopt,
         u"A quiet harbour with small fishing boats at dawn.", Confidence::high},
    };
    // Foundation-model output is cleaned the same way; the unchanged last case keeps high
    // confidence.
    expectCleanUp(cases, ComposerKind::foundationModels);
}

// Clean-up sets an upper bound of medium: a low input stays low, and a medium one is not raised.
TEST(PostDecodeValidator, CapsButNeverRaisesConfidenceAfterClean_up)
{
    const QString text = QStringLiteral("The wall behind the old oak desk is painted #3366CC.");
    EXPECT_EQ(validate(resultWithText(text, ComposerKind::mlx, Confidence::low)).confidence, Confidence::low);
    EXPECT_EQ(validate(resultWithText(text, ComposerKind::mlx, Confidence::medium)).confidence, Confidence::medium);
}

// Heuristic output skips the language-model clean-up. From a model, the one sentence mentions
// detection and saliency, so it is dropped and nothing remains.
TEST(PostDecodeValidator, LeavesHeuristicTextToItsOwnRules)
{
    const QString text = QStringLiteral("Detected elements: bar_chart, #3366CC legend, saliency map.");
    EXPECT_EQ(validate(resultWithText(text)).outputText, text);
    // The same text from a model loses everything.
    EXPECT_EQ(validate(resultWithText(text, ComposerKind::ollama)).outputText, QString());
}

// A split needs ., ! or ? followed by whitespace, so "2.5" and "out.Really" stay whole. Runs of
// blanks between sentences and trailing blanks go, a tab inside a sentence stays, and blank or
// empty input gives no sentences.
TEST(LanguageModelSanitizer, SplitsSentencesAtEndMarksFollowedBySpace)
{
    struct Case {
        const char16_t* text;
        QStringList sentences;
    } const cases[] = {
        {u"One. Two! Three? Four", {QStringLiteral("One."), QStringLiteral("Two!"), QStringLiteral("Three?"),
                                    QStringLiteral("Four")}},
        {u"Version 2.5 is out.Really", {QStringLiteral("Version 2.5 is out.Really")}},
        {u"Wait...  then\tgo.\t", {QStringLiteral("Wait..."), QStringLiteral("then\tgo.")}},
        {u"   ", {}},
        {u"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LanguageModelSanitizer::splitSentences(u(c.text)), c.sentences) << QString::fromUtf16(c.text).toStdString();
}

TEST(PostDecodeValidator, CutsPlatformTextToTheBudget)
{
    // 150 characters with a sentence end at position 80 and spaces throughout.
    const QString sentenceAt80 = QStringLiteral("Word ") + repeated(QStringLiteral("word "), 15) + QStringLiteral(".") + repeated(QStringLiteral(" tail"), 14)
                                 + QStringLiteral("!");
    // The text is 152 graphemes: 80 before the period, the period, 70 of tails and the closing
    // "!", longer than the linkedIn budget of 120 shown below.
    ASSERT_EQ(Text::graphemeCount(sentenceAt80), 152);
    ASSERT_EQ(sentenceAt80.indexOf(u'.'), 80);
    // 4 + 9×4 = 40 characters come before the period, putting it in the first half of the budget.
    const QString sentenceAt40 = QStringLiteral("Abc ") + repeated(QStringLiteral("abc "), 9) + QStringLiteral(".") + repeated(QStringLiteral(" more"), 22);
    ASSERT_EQ(sentenceAt40.indexOf(u'.'), 40);
    // 5 + 10×5 + 5 puts the period at index 60, exactly half of 120.
    const QString sentenceAt60 = QStringLiteral("Abcd ") + repeated(QStringLiteral("abcd "), 10) + QStringLiteral("abcde.")
                                 + repeated(QStringLiteral(" more"), 20);
    ASSERT_EQ(sentenceAt60.indexOf(u'.'), 60);
    // One letter fewer puts the period at 59, just before halfway, so it counts as too early.
    const QString sentenceAt59 = QStringLiteral("Abcd ") + repeated(QStringLiteral("abcd "), 10) + QStringLiteral("abcd.")
                                 + repeated(QStringLiteral(" more"), 20);
    ASSERT_EQ(sentenceAt59.indexOf(u'.'), 59);

    // Each case names a preset, the expected output and whether the lengthCeiling note is added.
    struct Case {
        QString text;
        LengthPreset preset;
        QString expected;
        bool cut;
    } const cases[] = {
        {sentenceAt80, LengthPreset::linkedIn, sentenceAt80.left(81), true},
        // A sentence end exactly halfway through the budget is late enough.
        {sentenceAt60, LengthPreset::linkedIn, sentenceAt60.left(61), true},
        {sentenceAt59, LengthPreset::linkedIn, sentenceAt59.left(115) + QStringLiteral("\u2026"), true},
        // A sentence end in the first half is too early: cut at the last space instead.
        {sentenceAt40, LengthPreset::linkedIn, sentenceAt40.left(116) + QStringLiteral("\u2026"), true},
        // Punctuation and blanks before the cut space go, so the ellipsis follows a word.
        {repeated(QStringLiteral("X"), 90) + QStringLiteral(" yes, \u2014 and more words here"), LengthPreset::instagramThreads,
         repeated(QStringLiteral("X"), 90) + QStringLiteral(" yes\u2026"), true},
        // No space at all: a hard cut without an ellipsis.
        {repeated(QStringLiteral("X"), 150), LengthPreset::linkedIn, repeated(QStringLiteral("X"), 120), true},
        {repeated(QStringLiteral("Y"), 120), LengthPreset::linkedIn, repeated(QStringLiteral("Y"), 120), false},
        {repeated(QStringLiteral("Long text. "), 455).trimmed(), LengthPreset::detailedWAI,
         repeated(QStringLiteral("Long text. "), 455).trimmed(), false},
    };
    for (const Case& c : cases) {
        const AltTextResult validated = validate(resultWithText(c.text), {}, c.preset);
        EXPECT_EQ(validated.outputText, c.expected);
        EXPECT_EQ(noteIds(validated).contains(WAIRules::ID::lengthCeiling), c.cut);
        if (c.cut) {
            // A cut output, ellipsis included, never exceeds the preset's budget when counted in
            // graphemes.
            EXPECT_LE(Text::graphemeCount(validated.outputText), characterBudget(c.preset));
        }
    }
}

TEST(PostDecodeValidator, CutCountsUserPerceivedCharacters)
{
    // Three people joined by two zero-width joiners: five code points, one grapheme.
    const QString family = u(u"\U0001F468\u200D\U0001F469\u200D\U0001F467");
    // A plain e followed by a combining acute accent: two code points, one grapheme.
    const QString accented = u(u"e\u0301");
    struct Case {
        QString text;
        QString expected;
    } const cases[] = {
        // The 120th character is a family emoji of five code points: kept whole.
        {repeated(QStringLiteral("A"), 119) + family + QStringLiteral("bbbb"), repeated(QStringLiteral("A"), 119) + family},
        {repeated(QStringLiteral("A"), 119) + accented + QStringLiteral("bbbb"), repeated(QStringLiteral("A"), 119) + accented},
        // Exactly the budget in characters, though far more in code units: not cut.
        {repeated(family, 120), repeated(family, 120)},
        // A cut at a space lands after 118 emoji and keeps each whole.
        {repeated(family, 118) + QStringLiteral(" ") + repeated(family, 10),
         repeated(family, 118) + QStringLiteral("\u2026")},
    };
    for (const Case& c : cases) {
        const AltTextResult validated = validate(resultWithText(c.text), {}, LengthPreset::linkedIn);
        EXPECT_EQ(validated.outputText, c.expected);
    }
}

// Religion and origin words go whatever the face count. An appearance word before a person phrase
// goes, together with that phrase, only when faces were found. Any change adds
// noProtectedAttributeInfer and drops confidence to low.
TEST(PostDecodeValidator, ScrubsProtectedAttributes)
{
    struct Case {
        const char16_t* text;
        qint64 faces;
        const char16_t* expected;
    } const cases[] = {
        {u"A Muslim woman reading.", 0, u"A woman reading."},
        {u"A black man smiling.", 1, u"A smiling."},
        {u"A black man smiling.", 0, u"A black man smiling."},
        {u"A WHITE young man smiling.", 2, u"A smiling."},
        {u"Two Black women and a white child playing.", 3, u"Two and a playing."},
        {u"A gay , happy couple on a Hindu temple step.", 2, u"A, happy couple on a temple step."},
        {u"A Middle Eastern market stall.", 0, u"A market stall."},
    };
    for (const Case& c : cases) {
        const AltTextResult validated = validate(resultWithText(u(c.text)), evidenceWith(c.faces));
        EXPECT_EQ(validated.outputText, u(c.expected));
        // The note is present exactly when the scrub changed the text.
        EXPECT_EQ(noteIds(validated).contains(WAIRules::ID::noProtectedAttributeInfer), u(c.text) != u(c.expected));
        if (u(c.text) != u(c.expected)) {
            EXPECT_EQ(validated.confidence, Confidence::low);
        }
    }
}

// Whole words only: "gayest", "Transit", "Christianity", "Hinduism" and "Asians-only" stay, as
// does "white-haired". Colour words before cars, dogs, cats or sofas stay even when two faces were
// found.
TEST(PostDecodeValidator, KeepsAttributeWordsInsideLongerWordsAndThingsWithoutPeople)
{
    const char16_t* const unchanged[] = {
        u"A transport truck beside the gayest float in the Transit parade.",
        u"Asians-only is not a word here; neither is Christianity or Hinduism.",
        u"A white-haired man beside a black car and a brown dog.",
        u"A white dog and a black cat on a brown sofa near a window.",
    };
    for (const char16_t* text : unchanged) {
        const AltTextResult validated = validate(resultWithText(u(text)), evidenceWith(2));
        EXPECT_EQ(validated.outputText, u(text));
        EXPECT_FALSE(noteIds(validated).contains(WAIRules::ID::noProtectedAttributeInfer));
    }
    // An appearance word followed by a person noun is left alone when no face was found.
    const QString noFaces = QStringLiteral("A white man made of snow stands on the lawn.");
    EXPECT_EQ(validate(resultWithText(noFaces), evidenceWith(0)).outputText, noFaces);
}

// Blanks and line breaks are trimmed from both ends, and the first grapheme is upper-cased; a
// decomposed é keeps its combining accent after the capital E.
TEST(PostDecodeValidator, TidiesEndsAndCapitalisesTheFirstCharacter)
{
    struct Case {
        const char16_t* text;
        const char16_t* expected;
    } const cases[] = {
        {u" \n a lighthouse on a rocky headland at dusk\t\n", u"A lighthouse on a rocky headland at dusk"},
        {u"e\u0301cole primaire building with a red roof and a bell", u"E\u0301cole primaire building with a red roof and a bell"},
        // Upper-casing may give more than one character.
        {u"\u00DFtra\u00DFe sign on a white wall next to a door", u"SStra\u00DFe sign on a white wall next to a door"},
        {u"42 balloons tied to a garden fence in the wind", u"42 balloons tied to a garden fence in the wind"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validate(resultWithText(u(c.text))).outputText, u(c.expected));
}

// Placeholders, empty strings and the punctuation-wrapped cases shown become absent, which also
// clears containsText; kept text loses surrounding blanks and line breaks but keeps its own
// punctuation.
TEST(PostDecodeValidator, CleansExtractedText)
{
    struct Case {
        std::optional<QString> extracted;
        std::optional<QString> expected;
    } const cases[] = {
        {QStringLiteral("  N/A "), std::nullopt},
        {QStringLiteral("No Text Detected"), std::nullopt},
        {QStringLiteral("(none)"), std::nullopt},
        {QString(), std::nullopt},
        {QStringLiteral("!!a!!"), std::nullopt},
        {QStringLiteral("\u00BF?"), std::nullopt},
        {QStringLiteral("OK!"), QStringLiteral("OK!")},
        {QStringLiteral("\n  SALE 50%\n"), QStringLiteral("SALE 50%")},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        AltTextResult result = resultWithText(QStringLiteral("A shop window with a large poster in it."));
        result.extractedText = c.extracted;
        // containsText is set true, so each case shows whether validate keeps or clears it.
        result.containsText = true;
        const AltTextResult validated = validate(result);
        EXPECT_EQ(validated.extractedText, c.expected) << c.extracted.value_or(QStringLiteral("<absent>")).toStdString();
        EXPECT_EQ(validated.containsText, c.expected.has_value());
    }
    // When containsText was never set, it stays false and the extracted text is kept as given.
    AltTextResult noTextClaimed = resultWithText(QStringLiteral("A shop window with a large poster in it."));
    noTextClaimed.extractedText = QStringLiteral("SALE");
    EXPECT_FALSE(validate(noTextClaimed).containsText);
    EXPECT_EQ(validate(noTextClaimed).extractedText, QStringLiteral("SALE"));
}

// These foundation-model texts count as echoes and are wiped. Output, long description and
// extracted text are cleared, containsText is false and confidence is low. Detected subjects and
// the composer kind are kept.
TEST(PostDecodeValidator, RejectsLanguageModelTextThatEchoesAnExample)
{
    const char16_t* const echoes[] = {
        u"Grey tabby cat curled on a brown blanket beside a window.",
        u"A menu: APPLE INTELLIGENCE \u2014 on \u2014 download MODEL 7.2 gb",
        u"Image of a wooden cutting board on a kitchen counter.",
    };
    for (const char16_t* text : echoes) {
        AltTextResult result = resultWithText(u(text), ComposerKind::foundationModels);
        result.longDescription = QStringLiteral("more");
        result.extractedText = QStringLiteral("SALE");
        result.containsText = true;
        result.detectedSubjects = {QStringLiteral("cat")};
        const AltTextResult validated = validate(result);
        EXPECT_EQ(validated.outputText, QString());
        EXPECT_EQ(validated.longDescription, std::nullopt);
        EXPECT_FALSE(validated.containsText);
        EXPECT_EQ(validated.extractedText, std::nullopt);
        EXPECT_EQ(validated.detectedSubjects, QStringList{QStringLiteral("cat")});
        EXPECT_EQ(validated.confidence, Confidence::low);
        EXPECT_EQ(validated.composerKind, ComposerKind::foundationModels);
        // Appended even though an informative note is there already.
        EXPECT_EQ(noteIds(validated).count(WAIRules::ID::informative), 2) << QString::fromUtf16(text).toStdString();
    }
    // The same sentence from the heuristic composer passes through.
    const QString heuristic = QStringLiteral("Grey tabby cat curled on a brown blanket beside a window.");
    EXPECT_EQ(validate(resultWithText(heuristic)).outputText, heuristic);
}

// An empty decorative result keeps its confidence; the short-text rule does not apply to it.
TEST(PostDecodeValidator, ShortTextLowersConfidenceUnlessDecorative)
{
    AltTextResult decorative = resultWithText(QString());
    decorative.isLikelyDecorative = true;
    decorative.confidence = Confidence::medium;
    EXPECT_EQ(validate(decorative).confidence, Confidence::medium);

    struct Case {
        QString text;
        Confidence expected;
    } const cases[] = {
        {QString(), Confidence::high},
        {QStringLiteral("x"), Confidence::low},
        {repeated(QStringLiteral("x"), 29), Confidence::low},
        {repeated(QStringLiteral("x"), 30), Confidence::high},
        {repeated(u(u"\U0001F600"), 29), Confidence::low},  // 58 code units, 29 characters
    };
    for (const Case& c : cases)
        EXPECT_EQ(validate(resultWithText(c.text)).confidence, c.expected) << c.text.toStdString();
}

// Text of 30 or more characters from mlx, with no opening phrase, code, analysis talk or attribute
// word, comes back equal field for field, notes included.
TEST(PostDecodeValidator, PassesUntouchedFieldsThrough)
{
    AltTextResult result = resultWithText(QStringLiteral("A bar chart of rainfall per month in 2023."), ComposerKind::mlx,
                                          Confidence::medium);
    result.longDescription = QStringLiteral("January 40 mm, February 35 mm.");
    result.detectedSubjects = {QStringLiteral("chart"), QStringLiteral("rain")};
    EXPECT_EQ(validate(result), result);
}

// Results are first computed on one thread, then eight threads run fifty rounds each against them,
// sharing the cases and expected lists read-only.
TEST(PostDecodeValidator, RunsConcurrently)
{
    struct Case {
        AltTextResult result;
        VisionEvidence evidence;
        LengthPreset preset;
    };
    const QList<Case> cases{
        {resultWithText(QStringLiteral("Image of a black man by a #3366CC wall. The OCR detected nothing."), ComposerKind::ollama),
         evidenceWith(1), LengthPreset::standardWAI},
        {resultWithText(repeated(QStringLiteral("A Muslim woman reading. "), 20)), evidenceWith(0), LengthPreset::linkedIn},
        {resultWithText(QStringLiteral("grey tabby cat curled on a brown blanket"), ComposerKind::mlx), evidenceWith(0),
         LengthPreset::x},
    };
    QList<AltTextResult> expected;
    for (const Case& c : cases)
        expected.append(PostDecodeValidator::validate(c.result, c.evidence, optionsFor(c.preset)));

    // Atomic because every thread may increment it at once.
    std::atomic<int> mismatches = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                // Offsetting by thread number spreads the threads over different cases in the same
                // round.
                const qsizetype index = (t + round) % cases.size();
                const Case& c = cases.at(index);
                if (PostDecodeValidator::validate(c.result, c.evidence, optionsFor(c.preset)) != expected.at(index))
                    ++mismatches;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    // Read only after every thread has joined.
    EXPECT_EQ(mismatches, 0);
}

TEST(Text, EscapedPatternMatchesItselfOnly)
{
    // Every printable ASCII character, from space up to tilde, goes into the literal.
    QString allAscii;
    for (char16_t c = 0x20; c < 0x7F; ++c)
        allAscii.append(QChar(c));
    // A tab, a newline, é and a literal "\Q\E" are added too, so escaping must also cover the
    // regex quoting markers.
    const QString literal = allAscii + QStringLiteral("\t\n\u00E9\\Q\\E");
    const auto pattern = Text::Pattern::compile(Text::Pattern::escaped(literal));
    ASSERT_TRUE(pattern);
    // Surrounding text proves the match is found inside a string and spans exactly the literal.
    const auto match = pattern->firstMatch(QStringLiteral("xx") + literal + QStringLiteral("yy"));
    ASSERT_TRUE(match);
    EXPECT_EQ(match->text, literal);
    // An escaped dot matches only a dot, not any character.
    const auto dot = Text::Pattern::compile(Text::Pattern::escaped(QStringLiteral("a.c")));
    ASSERT_TRUE(dot);
    EXPECT_FALSE(dot->matches(QStringLiteral("abc")));
}

// Characters are dropped from both ends while the predicate holds, and inner commas and blanks
// stay. Curly quotes and the ideographic space count as punctuation or blanks.
TEST(Text, TrimsWholeCharactersByPredicate)
{
    EXPECT_EQ(Text::trimmingCharacters(QStringLiteral("\t \u201C!hi, there!\u201D \u3000"),
                                       [](char32_t c) { return Text::isBlank(c) || Text::isPunctuation(c); }),
              QStringLiteral("hi, there"));
    // A punctuation mark carrying a combining accent goes as one character, never leaving the accent behind.
    EXPECT_EQ(Text::trimmingCharacters(u(u".\u0301ab.\u0301"), Text::isPunctuation), QStringLiteral("ab"));
    // A string made entirely of matching characters trims to empty.
    EXPECT_EQ(Text::trimmingCharacters(QStringLiteral("..."), Text::isPunctuation), QString());
    // Line breaks are not blanks.
    EXPECT_EQ(Text::trimmingCharacters(QStringLiteral(" \nx "), Text::isBlank), QStringLiteral("\nx"));
}

}  // namespace

/*
 * Wraps ICU to give QString text grapheme-cluster segmentation, Unicode character classes,
 * root-locale case mapping and regular expressions. Text moves between QString and
 * icu::UnicodeString as the same UTF-16 code units, so every offset ICU reports is also an offset
 * into the QString. graphemeBoundaries is the common base of counting, cutting, splitting and
 * cluster-wise trimming. Pattern keeps the compiled ICU pattern behind a shared pointer to const,
 * and each matching call builds its own matcher over it.
 */
#include "BrisfellCore/Text.h"

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace Text {
namespace {

// Passes the UTF-16 units as they are, so ICU offsets and lengths match QString positions one for
// one.
icu::UnicodeString toIcu(const QString& text)
{
    return icu::UnicodeString(reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
}

QString fromIcu(const icu::UnicodeString& text)
{
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// Boundaries of the text's grapheme clusters as UTF-16 offsets, starting with 0 and ending with the length.
QList<qsizetype> graphemeBoundaries(const QString& text)
{
    QList<qsizetype> boundaries{0};
    // An empty text has a single boundary, so its count is 0 and graphemes() returns no entries.
    if (text.isEmpty())
        return boundaries;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a break iterator, each UTF-16 unit becomes its own cluster: "e" plus a combining
    // acute accent gives {0,1,2} instead of {0,2}, a count of 2 instead of 1.
    if (U_FAILURE(status)) {
        for (qsizetype i = 1; i <= text.size(); ++i)
            boundaries.append(i);
        return boundaries;
    }
    icu::UnicodeString unicode = toIcu(text);
    iterator->setText(unicode);
    iterator->first();
    // next() after first() returns each later boundary in turn, up to and including the text's
    // length, then DONE.
    for (int32_t next = iterator->next(); next != icu::BreakIterator::DONE; next = iterator->next())
        boundaries.append(next);
    return boundaries;
}

// A lone or final high surrogate comes back as its own code unit, not as a combined code point.
char32_t codePointAt(const QString& text, qsizetype offset)
{
    const QChar first = text.at(offset);
    if (first.isHighSurrogate() && offset + 1 < text.size() && text.at(offset + 1).isLowSurrogate())
        return QChar::surrogateToUcs4(first, text.at(offset + 1));
    return first.unicode();
}

}  // namespace

qsizetype graphemeCount(const QString& text)
{
    // Boundaries bracket every cluster, so there is one more boundary than there are clusters.
    return graphemeBoundaries(text).size() - 1;
}

QString graphemePrefix(const QString& text, qsizetype count)
{
    if (count <= 0)
        return QString();
    const QList<qsizetype> boundaries = graphemeBoundaries(text);
    // For "ab", boundaries are {0,1,2}: a count of 1 cuts at offset 1 and gives "a", and a count
    // of 2 or more returns the whole text.
    if (count >= boundaries.size() - 1)
        return text;
    return text.left(boundaries.at(count));
}

QStringList graphemes(const QString& text)
{
    const QList<qsizetype> boundaries = graphemeBoundaries(text);
    QStringList result;
    for (qsizetype i = 1; i < boundaries.size(); ++i)
        result.append(text.mid(boundaries.at(i - 1), boundaries.at(i) - boundaries.at(i - 1)));
    return result;
}

bool isBlank(char32_t codePoint)
{
    return codePoint == U'\t' || u_charType(UChar32(codePoint)) == U_SPACE_SEPARATOR;
}

bool isWhitespaceOrNewline(char32_t codePoint)
{
    // Tab, LF, VT, FF, CR and NEL are control characters rather than separators in Unicode, so
    // they are listed by value.
    if ((codePoint >= 0x09 && codePoint <= 0x0D) || codePoint == 0x85)
        return true;
    const int8_t type = u_charType(UChar32(codePoint));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

QString trimmingWhitespaceAndNewlines(const QString& text)
{
    // Works on code points, not clusters, and returns the original string untouched when neither
    // end holds whitespace.
    const QList<uint> codePoints = text.toUcs4();
    qsizetype begin = 0;
    qsizetype end = codePoints.size();
    while (begin < end && isWhitespaceOrNewline(codePoints.at(begin)))
        ++begin;
    while (end > begin && isWhitespaceOrNewline(codePoints.at(end - 1)))
        --end;
    if (begin == 0 && end == codePoints.size())
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData() + begin), end - begin);
}

bool isPunctuation(char32_t codePoint)
{
    return u_ispunct(UChar32(codePoint));
}

bool isUppercase(char32_t codePoint)
{
    return u_isUUppercase(UChar32(codePoint));
}

bool isLowercase(char32_t codePoint)
{
    return u_isULowercase(UChar32(codePoint));
}

QString trimmingCharacters(const QString& text, bool (*shouldTrim)(char32_t))
{
    const QList<qsizetype> boundaries = graphemeBoundaries(text);
    // Tests only the first code point of a cluster, so a space followed by a combining mark is
    // judged as a space.
    auto trimmable = [&](qsizetype index) { return shouldTrim(codePointAt(text, boundaries.at(index))); };
    qsizetype first = 0;
    qsizetype last = boundaries.size() - 1;  // one past the last cluster
    // For "  a " the clusters are ' ',' ','a',' ': first stops at 2 and last at 3, giving "a".
    // When every cluster is trimmable, first reaches last and the result is empty.
    while (first < last && trimmable(first))
        ++first;
    while (last > first && trimmable(last - 1))
        --last;
    return text.mid(boundaries.at(first), boundaries.at(last) - boundaries.at(first));
}

QString lowercased(const QString& text)
{
    icu::UnicodeString unicode = toIcu(text);
    // The root locale applies no language-specific mappings, so the result does not depend on the
    // user's language.
    unicode.toLower(icu::Locale::getRoot());
    return fromIcu(unicode);
}

QString uppercased(const QString& text)
{
    icu::UnicodeString unicode = toIcu(text);
    unicode.toUpper(icu::Locale::getRoot());
    return fromIcu(unicode);
}

struct Pattern::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

Pattern::Pattern(std::shared_ptr<const Compiled> compiled) : compiled(std::move(compiled)) {}

// Option bits map one to one onto ICU flags, and any other bits are ignored.
std::optional<Pattern> Pattern::compile(const QString& pattern, int options)
{
    uint32_t flags = 0;
    if (options & CaseInsensitive)
        flags |= UREGEX_CASE_INSENSITIVE;
    if (options & DotMatchesLineSeparators)
        flags |= UREGEX_DOTALL;
    if (options & AnchorsMatchLines)
        flags |= UREGEX_MULTILINE;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(toIcu(pattern), flags, parseError, status));
    // A syntax error gives nothing; parseError's position is not passed on.
    if (U_FAILURE(status) || !compiled)
        return std::nullopt;
    auto shared = std::make_shared<Compiled>();
    shared->pattern = std::move(compiled);
    return Pattern(std::move(shared));
}

QString Pattern::escaped(const QString& literal)
{
    // ICU takes any backslash-escaped non-alphanumeric ASCII character literally.
    QString result;
    // Doubling the reservation covers the worst case, where every character gains a backslash:
    // "a.b" becomes "a\.b".
    result.reserve(literal.size() * 2);
    for (QChar c : literal) {
        if (c.unicode() < 0x80 && !c.isLetterOrNumber())
            result.append(u'\\');
        result.append(c);
    }
    return result;
}

namespace {

// A matcher per call keeps the shared pattern read-only, so any thread may use it.
std::unique_ptr<icu::RegexMatcher> makeMatcher(const icu::RegexPattern& pattern, const icu::UnicodeString& input)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
    if (U_FAILURE(status))
        return nullptr;
    return matcher;
}

Match currentMatch(icu::RegexMatcher& matcher, const QString& text)
{
    UErrorCode status = U_ZERO_ERROR;
    Match match;
    match.start = matcher.start(status);
    match.length = matcher.end(status) - match.start;
    match.text = text.mid(match.start, match.length);
    for (int32_t group = 1; group <= matcher.groupCount(); ++group) {
        UErrorCode groupStatus = U_ZERO_ERROR;
        const int32_t start = matcher.start(group, groupStatus);
        // ICU reports -1 for a group that took no part in the match, which becomes a null string
        // so it can be told apart from an empty capture.
        if (U_FAILURE(groupStatus) || start < 0)
            match.groups.append(QString());
        else
            match.groups.append(text.mid(start, matcher.end(group, groupStatus) - start));
    }
    return match;
}

}  // namespace

bool Pattern::matches(const QString& text) const
{
    return firstMatch(text).has_value();
}

std::optional<Match> Pattern::firstMatch(const QString& text) const
{
    const icu::UnicodeString input = toIcu(text);
    auto matcher = makeMatcher(*compiled->pattern, input);
    if (!matcher)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    if (!matcher->find(status) || U_FAILURE(status))
        return std::nullopt;
    return currentMatch(*matcher, text);
}

QList<Match> Pattern::allMatches(const QString& text) const
{
    QList<Match> result;
    const icu::UnicodeString input = toIcu(text);
    auto matcher = makeMatcher(*compiled->pattern, input);
    if (!matcher)
        return result;
    UErrorCode status = U_ZERO_ERROR;
    // Collects matches from left to right until find() fails or reports an error.
    while (matcher->find(status) && U_SUCCESS(status))
        result.append(currentMatch(*matcher, text));
    return result;
}

QString Pattern::replaceAll(const QString& text, const QString& replacementTemplate) const
{
    const icu::UnicodeString input = toIcu(text);
    auto matcher = makeMatcher(*compiled->pattern, input);
    if (!matcher)
        return text;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString replaced = matcher->replaceAll(toIcu(replacementTemplate), status);
    // When ICU reports an error, for example on a malformed template, the input comes back
    // unchanged rather than half replaced.
    if (U_FAILURE(status))
        return text;
    return fromIcu(replaced);
}

}  // namespace Text

/*
 * Loads a byte-level BPE tokenizer from a model directory and uses it to encode text into token
 * ids and decode ids back into text. load reads tokenizer.json (vocabulary, added tokens, ranked
 * merges, normalizer, pre-tokenizer steps, decoder and post-processor template), then the special
 * tokens and chat template from the companion files. Strict mode rejects options this code does
 * not implement; otherwise those options are ignored. Encoding cuts the text at added tokens,
 * normalizes and pre-tokenizes each run between them, maps each piece's UTF-8 bytes onto the byte
 * alphabet and merges pairs by rank. Decoding maps token characters back to bytes and rebuilds the
 * UTF-8.
 */
#include "Platform/ModelRuntime/BpeTokenizer.h"

#include "Platform/ModelRuntime/SnapshotJson.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>

#include <algorithm>
#include <array>
#include <limits>

namespace ModelRuntime {

namespace {

constexpr auto tokenizerFile = "tokenizer.json";
constexpr auto tokenizerConfigFile = "tokenizer_config.json";
// Joins the two halves of a merge key, so that the pairs ("ab", "c") and ("a", "bc") get different
// keys.
const QChar mergeSeparator(0x1f);

// The GPT-2 byte alphabet: printable bytes stand for themselves, the others are moved above 255.
struct ByteAlphabet {
    std::array<char16_t, 256> byteToChar{};
    QHash<char16_t, unsigned char> charToByte;

    // Printable bytes keep their own code. The other 68 take 256, 257, … in byte order, so byte 0
    // becomes U+0100 and the space 0x20, the 33rd non-printable byte, becomes U+0120. Both
    // directions of the mapping are built in the same loop.
    ByteAlphabet()
    {
        int next = 256;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 0x21 && b <= 0x7e) || (b >= 0xa1 && b <= 0xac) || (b >= 0xae && b <= 0xff);
            byteToChar[std::size_t(b)] = char16_t(printable ? b : next++);
            charToByte.insert(byteToChar[std::size_t(b)], static_cast<unsigned char>(b));
        }
    }
};

// Built once on first use. Initialisation of a function-local static is thread-safe in C++11 and
// later.
const ByteAlphabet& byteAlphabet()
{
    static const ByteAlphabet alphabet;
    return alphabet;
}

// Contractions, runs of letters, numbers or other symbols with an optional leading space, and
// whitespace. Only the ByteLevel step uses this pattern, and only when use_regex is on.
const QString gpt2Pattern = QStringLiteral(
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");

// Splits `pieces` further at every match of `pattern`, keeping the matches as pieces of their
// own (or dropping them).
std::vector<QString> splitIsolated(const std::vector<QString>& pieces, const QRegularExpression& pattern, bool removeMatches)
{
    std::vector<QString> result;
    for (const QString& piece : pieces) {
        qsizetype position = 0;
        auto matches = pattern.globalMatch(piece);
        while (matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            // Empty matches are skipped, so they neither cut a piece nor add an empty one.
            if (match.capturedLength() == 0)
                continue;
            // The text before each match becomes its own piece. Splitting "a,b" at "," gives "a",
            // ",", "b", or just "a", "b" when matches are removed.
            if (match.capturedStart() > position)
                result.push_back(piece.mid(position, match.capturedStart() - position));
            if (!removeMatches)
                result.push_back(match.captured());
            position = match.capturedEnd();
        }
        // Whatever follows the last match is kept, and so is a whole piece in which nothing
        // matched.
        if (position < piece.size())
            result.push_back(piece.mid(position));
    }
    return result;
}

// Cuts each piece wherever it switches between numeric and other characters, and with individual
// set also between two numeric characters. "ab12c" becomes "ab", "12", "c", or "ab", "1", "2",
// "c".
std::vector<QString> splitDigits(const std::vector<QString>& pieces, bool individual)
{
    std::vector<QString> result;
    for (const QString& piece : pieces) {
        QString current;
        bool currentIsDigit = false;
        for (qsizetype i = 0; i < piece.size();) {
            // A surrogate pair is read as one code point, so a numeric character outside the basic
            // plane is classified and kept whole. A high surrogate at the very end is taken as it
            // stands.
            const char32_t codePoint = piece.at(i).isHighSurrogate() && i + 1 < piece.size()
                                           ? QChar::surrogateToUcs4(piece.at(i), piece.at(i + 1))
                                           : char32_t(piece.at(i).unicode());
            const qsizetype width = codePoint > 0xffff ? 2 : 1;
            const QString character = piece.mid(i, width);
            const bool digit = QChar::isNumber(codePoint);
            if (!current.isEmpty() && (digit != currentIsDigit || (digit && individual))) {
                result.push_back(current);
                current.clear();
            }
            current += character;
            currentIsDigit = digit;
            i += width;
        }
        if (!current.isEmpty())
            result.push_back(current);
    }
    return result;
}

// Config files give a token either as a plain string or as an object with a content field.
// Anything else yields an empty string, which readSpecialTokens treats as absent.
QString tokenContent(const QJsonValue& value)
{
    if (value.isString())
        return value.toString();
    if (value.isObject())
        return value.toObject().value(QLatin1String("content")).toString();
    return {};
}

}  // namespace

std::shared_ptr<PretrainedTokenizer> PretrainedTokenizer::load(const QString& modelDirectory, bool strict)
{
    return BpeTokenizer::load(modelDirectory, strict);
}

std::shared_ptr<BpeTokenizer> BpeTokenizer::load(const QString& modelDirectory, bool strict)
{
    std::shared_ptr<BpeTokenizer> tokenizer(new BpeTokenizer());
    const JsonSection file = *JsonSection::read(modelDirectory, QLatin1String(tokenizerFile), true);
    // The model is read first because the post-processor below resolves token names through the
    // vocabulary.
    tokenizer->readModel(file, strict);

    const QJsonValue normalizer = file.object().value(QLatin1String("normalizer"));
    if (normalizer.isObject()) {
        const QString type = normalizer.toObject().value(QLatin1String("type")).toString();
        // Only NFC is implemented; any other normalizer is ignored unless strict is set.
        if (type == QLatin1String("NFC"))
            tokenizer->normalizeNfc = true;
        else if (strict)
            throw file.invalid(QStringLiteral("normalizer.type"), QStringLiteral("names an unsupported normalizer \u201c%1\u201d").arg(type));
    }
    const QJsonValue preTokenizer = file.object().value(QLatin1String("pre_tokenizer"));
    if (preTokenizer.isObject())
        tokenizer->readPreTokenizer(file, preTokenizer.toObject(), strict);

    const QJsonValue decoder = file.object().value(QLatin1String("decoder"));
    if (decoder.isObject()) {
        const QString type = decoder.toObject().value(QLatin1String("type")).toString();
        // For any other decoder type byteLevelDecoder stays false, and decode then emits token
        // text as UTF-8 unchanged.
        tokenizer->byteLevelDecoder = type == QLatin1String("ByteLevel");
        if (!tokenizer->byteLevelDecoder && strict)
            throw file.invalid(QStringLiteral("decoder.type"), QStringLiteral("names an unsupported decoder \u201c%1\u201d").arg(type));
    }

    const QJsonValue postProcessor = file.object().value(QLatin1String("post_processor"));
    if (postProcessor.isObject()) {
        const QJsonObject description = postProcessor.toObject();
        const QString type = description.value(QLatin1String("type")).toString();
        if (type == QLatin1String("TemplateProcessing")) {
            // Template items before the Sequence marker become prefix ids and those after it
            // become suffix ids; encode adds them when asked for special tokens. For example,
            // [bos, Sequence, eos] gives prefix [bos id] and suffix [eos id].
            bool beforeSequence = true;
            for (const QJsonValue& item : description.value(QLatin1String("single")).toArray()) {
                const QJsonObject entry = item.toObject();
                if (entry.contains(QLatin1String("Sequence"))) {
                    beforeSequence = false;
                    continue;
                }
                const QString special = entry.value(QLatin1String("SpecialToken")).toObject().value(QLatin1String("id")).toString();
                const auto id = tokenizer->tokenToId(special);
                // A template token missing from the vocabulary is an error even when strict is
                // off.
                if (!id)
                    throw file.invalid(QStringLiteral("post_processor.single"), QStringLiteral("names an unknown token \u201c%1\u201d").arg(special));
                (beforeSequence ? tokenizer->prefixIds : tokenizer->suffixIds).push_back(*id);
            }
        } else if (type != QLatin1String("ByteLevel") && strict) {
            throw file.invalid(QStringLiteral("post_processor.type"), QStringLiteral("names an unsupported post-processor \u201c%1\u201d").arg(type));
        }
    }

    // Runs last and may throw a load error if a chat template is present but cannot be rendered.
    tokenizer->readSpecialTokens(modelDirectory);
    return tokenizer;
}

void BpeTokenizer::readModel(const JsonSection& file, bool strict)
{
    const JsonSection model = file.section(QStringLiteral("model"));
    const QString type = model.string(QStringLiteral("type"), QStringLiteral("BPE"));
    if (type != QLatin1String("BPE"))
        throw model.invalid(QStringLiteral("type"), QStringLiteral("names an unsupported model \u201c%1\u201d").arg(type));
    if (strict && model.contains(QStringLiteral("continuing_subword_prefix")))
        throw model.invalid(QStringLiteral("continuing_subword_prefix"), QStringLiteral("is not supported"));
    if (strict && model.boolean(QStringLiteral("byte_fallback"), false))
        throw model.invalid(QStringLiteral("byte_fallback"), QStringLiteral("is not supported"));
    ignoreMerges = model.boolean(QStringLiteral("ignore_merges"), false);

    const JsonSection vocab = model.section(QStringLiteral("vocab"));
    int largestId = -1;
    for (auto entry = vocab.object().begin(); entry != vocab.object().end(); ++entry) {
        const int id = vocab.integer(entry.key());
        // The largest id sizes the tokens and specialIds tables below, so ids are bounded to keep
        // those tables to at most 10,000,001 entries.
        if (id < 0 || id > 10'000'000)
            throw vocab.invalid(entry.key(), QStringLiteral("has an invalid id"));
        vocabulary.insert(entry.key(), id);
        largestId = std::max(largestId, id);
    }

    const QJsonArray added = file.array(QStringLiteral("added_tokens"));
    for (const QJsonValue& value : added) {
        const QJsonObject entry = value.toObject();
        AddedToken token;
        token.content = entry.value(QLatin1String("content")).toString();
        const double id = entry.value(QLatin1String("id")).toDouble(-1);
        if (token.content.isEmpty() || id < 0 || id > 10'000'000)
            throw file.invalid(QStringLiteral("added_tokens"), QStringLiteral("holds an entry without content or id"));
        token.id = int(id);
        token.special = entry.value(QLatin1String("special")).toBool();
        token.lstrip = entry.value(QLatin1String("lstrip")).toBool();
        token.rstrip = entry.value(QLatin1String("rstrip")).toBool();
        addedTokens.push_back(token);
        largestId = std::max(largestId, token.id);
    }
    // Sorting by decreasing length lets encode take its first match as the longest one. The stable
    // sort keeps tokens of equal length in file order.
    std::stable_sort(addedTokens.begin(), addedTokens.end(),
                     [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });

    // Both tables are indexed by id. Ids with no entry keep an empty string, which idToToken
    // reports as absent.
    tokens.assign(std::size_t(largestId + 1), QString());
    specialIds.assign(std::size_t(largestId + 1), false);
    for (auto entry = vocabulary.constBegin(); entry != vocabulary.constEnd(); ++entry)
        tokens[std::size_t(entry.value())] = entry.key();
    // Added tokens are applied after the vocabulary, so an added token's content replaces the
    // vocabulary text for the same id, and the token can also be found by its content.
    for (const AddedToken& token : addedTokens) {
        tokens[std::size_t(token.id)] = token.content;
        specialIds[std::size_t(token.id)] = token.special;
        vocabulary.insert(token.content, token.id);
    }

    const QJsonArray merges = model.array(QStringLiteral("merges"));
    int rank = 0;
    for (const QJsonValue& merge : merges) {
        QString left;
        QString right;
        if (merge.isString()) {
            // The older form: "left right", split at the first space.
            const QString text = merge.toString();
            // The search starts at 1 so that a left half which is itself a space splits at the
            // second space: for a text of space, space, "x", left is the space and right is "x".
            const qsizetype space = text.indexOf(QLatin1Char(' '), 1);
            if (space < 0)
                throw model.invalid(QStringLiteral("merges"), QStringLiteral("holds \u201c%1\u201d, not a pair").arg(text));
            left = text.left(space);
            right = text.mid(space + 1);
        } else if (merge.isArray() && merge.toArray().size() == 2) {
            left = merge.toArray().at(0).toString();
            right = merge.toArray().at(1).toString();
        } else {
            throw model.invalid(QStringLiteral("merges"), QStringLiteral("holds an entry that is not a pair"));
        }
        // A merge's rank is its position in the list, and lower ranks merge first in mergeWord. If
        // a pair appears twice, QHash::insert keeps the later rank.
        mergeRanks.insert(left + mergeSeparator + right, rank++);
    }

    // The unknown token is used only if its text is in the vocabulary; otherwise unknownId stays
    // unset and unmatched symbols are dropped.
    const QJsonValue unk = model.object().value(QLatin1String("unk_token"));
    if (unk.isString()) {
        const auto id = vocabulary.constFind(unk.toString());
        if (id != vocabulary.constEnd())
            unknownId = id.value();
    }
}

void BpeTokenizer::readPreTokenizer(const JsonSection& file, const QJsonObject& description, bool strict)
{
    const QString type = description.value(QLatin1String("type")).toString();
    // Sequence recurses, so nested steps are flattened, in order, into preTokenizer.
    if (type == QLatin1String("Sequence")) {
        for (const QJsonValue& step : description.value(QLatin1String("pretokenizers")).toArray())
            readPreTokenizer(file, step.toObject(), strict);
        return;
    }
    PreTokenizerStep step;
    if (type == QLatin1String("Digits")) {
        step.kind = PreTokenizerStep::Kind::digits;
        step.individualDigits = description.value(QLatin1String("individual_digits")).toBool();
    } else if (type == QLatin1String("ByteLevel")) {
        step.kind = PreTokenizerStep::Kind::byteLevel;
        step.addPrefixSpace = description.value(QLatin1String("add_prefix_space")).toBool();
        // use_regex counts as true when absent, so the GPT-2 split is applied by default.
        step.useRegex = description.value(QLatin1String("use_regex")).toBool(true);
        step.pattern = QRegularExpression(gpt2Pattern, QRegularExpression::UseUnicodePropertiesOption);
    } else if (type == QLatin1String("Split")) {
        step.kind = PreTokenizerStep::Kind::split;
        const QJsonObject pattern = description.value(QLatin1String("pattern")).toObject();
        const QString behavior = description.value(QLatin1String("behavior")).toString();
        if (behavior != QLatin1String("Isolated") && behavior != QLatin1String("Removed"))
            throw file.invalid(QStringLiteral("pre_tokenizer.behavior"), QStringLiteral("names an unsupported split \u201c%1\u201d").arg(behavior));
        if (description.value(QLatin1String("invert")).toBool())
            throw file.invalid(QStringLiteral("pre_tokenizer.invert"), QStringLiteral("is not supported"));
        step.removeMatches = behavior == QLatin1String("Removed");
        // A literal String pattern is escaped so it matches as plain text. An empty expression is
        // rejected along with an invalid one.
        const QString expression = pattern.contains(QLatin1String("Regex"))
                                       ? pattern.value(QLatin1String("Regex")).toString()
                                       : QRegularExpression::escape(pattern.value(QLatin1String("String")).toString());
        step.pattern = QRegularExpression(expression, QRegularExpression::UseUnicodePropertiesOption);
        if (!step.pattern.isValid() || expression.isEmpty())
            throw file.invalid(QStringLiteral("pre_tokenizer.pattern"), QStringLiteral("is not a valid pattern"));
    } else if (strict) {
        throw file.invalid(QStringLiteral("pre_tokenizer.type"), QStringLiteral("names an unsupported pre-tokenizer \u201c%1\u201d").arg(type));
    } else {
        // In lenient mode an unknown pre-tokenizer adds no step at all.
        return;
    }
    preTokenizer.push_back(step);
}

void BpeTokenizer::readSpecialTokens(const QString& directory)
{
    const auto config = JsonSection::read(directory, QLatin1String(tokenizerConfigFile), false);
    const auto map = JsonSection::read(directory, QStringLiteral("special_tokens_map.json"), false);
    const auto special = [&](const char* key) -> std::optional<QString> {
        // Each key is looked up in tokenizer_config.json first and special_tokens_map.json second,
        // and the first non-empty content wins; either file may be missing.
        for (const auto& source : {config, map}) {
            if (source) {
                const QString content = tokenContent(source->object().value(QLatin1String(key)));
                if (!content.isEmpty())
                    return content;
            }
        }
        return std::nullopt;
    };
    bos = special("bos_token");
    eos = special("eos_token");
    unknown = special("unk_token");

    QString templateText;
    QString templateFile;
    // The chat template is looked for in tokenizer_config.json (a string, or the array entry named
    // "default"), then in chat_template.json, then in chat_template.jinja; the first one with
    // non-empty text wins.
    if (config) {
        const QJsonValue value = config->object().value(QLatin1String("chat_template"));
        if (value.isString()) {
            templateText = value.toString();
        } else if (value.isArray()) {
            for (const QJsonValue& named : value.toArray()) {
                if (named.toObject().value(QLatin1String("name")).toString() == QLatin1String("default"))
                    templateText = named.toObject().value(QLatin1String("template")).toString();
            }
        }
        // Set whenever the config exists, even if it held no template. A later source overwrites
        // it when that source supplies the text.
        templateFile = QLatin1String(tokenizerConfigFile);
    }
    if (templateText.isEmpty()) {
        if (const auto file = JsonSection::read(directory, QStringLiteral("chat_template.json"), false)) {
            templateText = file->string(QStringLiteral("chat_template"), QString());
            templateFile = file->fileName();
        }
    }
    if (templateText.isEmpty()) {
        QFile jinja(QDir(directory).filePath(QStringLiteral("chat_template.jinja")));
        if (jinja.open(QIODevice::ReadOnly)) {
            // At most 16 MiB of the template file is read.
            templateText = QString::fromUtf8(jinja.read(16 * 1024 * 1024));
            templateFile = QStringLiteral("chat_template.jinja");
        }
    }
    if (!templateText.isEmpty()) {
        // A template that cannot be recognised fails the load rather than leaving the tokenizer
        // without one.
        chatTemplate = ChatTemplate::recognise(templateText, bos, eos);
        if (!chatTemplate)
            throw loadError(templateFile, QStringLiteral("key \u201cchat_template\u201d holds a chat template this runtime cannot render"));
    }
}

std::optional<int> BpeTokenizer::tokenToId(const QString& token) const
{
    const auto found = vocabulary.constFind(token);
    if (found == vocabulary.constEnd())
        return std::nullopt;
    return found.value();
}

std::optional<QString> BpeTokenizer::idToToken(int id) const
{
    // Ids that are negative, beyond the table, or have no text are all reported as absent.
    if (id < 0 || std::size_t(id) >= tokens.size() || tokens[std::size_t(id)].isEmpty())
        return std::nullopt;
    return tokens[std::size_t(id)];
}

bool BpeTokenizer::isSpecial(int id) const
{
    return id >= 0 && std::size_t(id) < specialIds.size() && specialIds[std::size_t(id)];
}

std::vector<QString> BpeTokenizer::preTokenize(const QString& text) const
{
    std::vector<QString> pieces{text};
    // Each step applies in turn to every piece left by the one before, so their order in the file
    // matters.
    for (const PreTokenizerStep& step : preTokenizer) {
        switch (step.kind) {
        case PreTokenizerStep::Kind::digits:
            pieces = splitDigits(pieces, step.individualDigits);
            break;
        case PreTokenizerStep::Kind::split:
            pieces = splitIsolated(pieces, step.pattern, step.removeMatches);
            break;
        case PreTokenizerStep::Kind::byteLevel:
            // Only the first piece gets a prefix space, and only if it does not already start with
            // one.
            if (step.addPrefixSpace && !pieces.empty() && !pieces.front().startsWith(QLatin1Char(' ')))
                pieces.front().prepend(QLatin1Char(' '));
            if (step.useRegex)
                pieces = splitIsolated(pieces, step.pattern, false);
            break;
        }
    }
    return pieces;
}

void BpeTokenizer::mergeWord(const QString& word, std::vector<int>& out) const
{
    // Such vocabularies hold whole words that their merges would not reach.
    if (ignoreMerges) {
        const auto whole = vocabulary.constFind(word);
        if (whole != vocabulary.constEnd()) {
            out.push_back(whole.value());
            return;
        }
    }
    std::vector<QString> symbols;
    symbols.reserve(std::size_t(word.size()));
    // Words arrive already byte-mapped, so each UTF-16 unit here stands for one byte.
    for (QChar character : word)
        symbols.emplace_back(character);
    // Each round finds the adjacent pair with the lowest rank and merges every non-overlapping
    // occurrence of exactly that pair, left to right. With ranks (a,b) = 0 and (ab,c) = 1, "abc"
    // becomes "ab", "c" and then "abc".
    while (symbols.size() > 1) {
        int bestRank = std::numeric_limits<int>::max();
        std::size_t bestIndex = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto found = mergeRanks.constFind(symbols[i] + mergeSeparator + symbols[i + 1]);
            if (found != mergeRanks.constEnd() && found.value() < bestRank) {
                bestRank = found.value();
                bestIndex = i;
            }
        }
        // Stops when no adjacent pair has a rank.
        if (bestRank == std::numeric_limits<int>::max())
            break;
        const QString left = symbols[bestIndex];
        const QString right = symbols[bestIndex + 1];
        std::vector<QString> merged;
        merged.reserve(symbols.size());
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                merged.push_back(left + right);
                ++i;
            } else {
                merged.push_back(symbols[i]);
            }
        }
        symbols = std::move(merged);
    }
    // Symbols missing from the vocabulary become unknownId, or are dropped when there is no
    // unknown token.
    for (const QString& symbol : symbols) {
        const auto found = vocabulary.constFind(symbol);
        if (found != vocabulary.constEnd())
            out.push_back(found.value());
        else if (unknownId)
            out.push_back(*unknownId);
    }
}

void BpeTokenizer::encodeSegment(const QString& text, std::vector<int>& out) const
{
    if (text.isEmpty())
        return;
    const QString normalized = normalizeNfc ? text.normalized(QString::NormalizationForm_C) : text;
    const ByteAlphabet& alphabet = byteAlphabet();
    for (const QString& piece : preTokenize(normalized)) {
        // Each piece's UTF-8 bytes are mapped one by one onto the alphabet, so a two-byte
        // character becomes two symbols before merging.
        const QByteArray bytes = piece.toUtf8();
        QString mapped;
        mapped.reserve(bytes.size());
        for (char byte : bytes)
            mapped += QChar(alphabet.byteToChar[static_cast<unsigned char>(byte)]);
        mergeWord(mapped, out);
    }
}

std::vector<int> BpeTokenizer::encode(const QString& text, bool addSpecialTokens) const
{
    // Without plain ranges, the whole text is searched for added tokens.
    return encode(text, {}, addSpecialTokens);
}

// Added tokens are looked for only outside the plain ranges. The text between two added tokens
// is still pre-tokenized as one run across the joins of markup and plain text, so a prompt
// without control strings in its plain text encodes exactly as the whole text would.
std::vector<int> BpeTokenizer::encode(const QString& text, const std::vector<RenderedChat::Range>& plainRanges,
                                      bool addSpecialTokens) const
{
    std::vector<int> ids;
    if (addSpecialTokens)
        ids = prefixIds;
    // segmentStart marks where the pending run of ordinary text begins, while position scans ahead
    // for the next added token.
    qsizetype segmentStart = 0;
    qsizetype position = 0;
    bool stripNextLeadingSpace = false;
    // Encodes the pending run up to end. It drops leading whitespace when the previous added token
    // had rstrip, and trailing whitespace when the token that ends the run has lstrip.
    const auto flush = [&](qsizetype end, bool stripTrailing) {
        QString segment = text.mid(segmentStart, end - segmentStart);
        if (stripNextLeadingSpace) {
            qsizetype skip = 0;
            while (skip < segment.size() && segment.at(skip).isSpace())
                ++skip;
            segment.remove(0, skip);
        }
        if (stripTrailing) {
            qsizetype keep = segment.size();
            while (keep > 0 && segment.at(keep - 1).isSpace())
                --keep;
            segment.truncate(keep);
        }
        encodeSegment(segment, ids);
    };
    auto plain = plainRanges.begin();
    while (position < text.size()) {
        // The iterator only moves forward, so plainRanges must be sorted and must not overlap.
        while (plain != plainRanges.end() && plain->end <= position)
            ++plain;
        // Inside a plain range the scan jumps to the range's end without looking for added tokens.
        // That text stays part of the pending run.
        if (plain != plainRanges.end() && plain->start <= position) {
            position = plain->end;
            continue;
        }
        // A token must end before the next plain range begins, so a match never reaches into plain
        // text.
        const qsizetype markupEnd = plain != plainRanges.end() ? plain->start : text.size();
        const AddedToken* match = nullptr;
        for (const AddedToken& token : addedTokens) {
            // The first-character comparison is a cheap filter before the full one. content is
            // never empty, because readModel rejects empty entries.
            if (text.at(position) == token.content.at(0) && position + token.content.size() <= markupEnd
                && QStringView(text).mid(position).startsWith(token.content)) {
                match = &token;  // the list is longest first
                break;
            }
        }
        if (!match) {
            ++position;
            continue;
        }
        flush(position, match->lstrip);
        ids.push_back(match->id);
        position += match->content.size();
        segmentStart = position;
        // This token's rstrip applies to the start of the next run.
        stripNextLeadingSpace = match->rstrip;
    }
    // The text after the last added token is encoded with its trailing whitespace kept.
    flush(text.size(), false);
    if (addSpecialTokens)
        ids.insert(ids.end(), suffixIds.begin(), suffixIds.end());
    return ids;
}

QString BpeTokenizer::decode(const std::vector<int>& ids, bool skipSpecialTokens) const
{
    const ByteAlphabet& alphabet = byteAlphabet();
    QByteArray bytes;
    for (int id : ids) {
        const auto token = idToToken(id);
        if (!token || (skipSpecialTokens && isSpecial(id)))
            continue;
        if (!byteLevelDecoder) {
            bytes += token->toUtf8();
            continue;
        }
        QByteArray tokenBytes;
        // If any character of a token is outside the byte alphabet, as with an added token of
        // ordinary text, the token is emitted as its own UTF-8 rather than partly mapped.
        bool mapped = true;
        for (QChar character : *token) {
            const auto found = alphabet.charToByte.constFind(character.unicode());
            if (found == alphabet.charToByte.constEnd()) {
                mapped = false;
                break;
            }
            tokenBytes += char(found.value());
        }
        bytes += mapped ? tokenBytes : token->toUtf8();
    }
    // Bytes from all tokens are gathered before decoding, so a multibyte character split across
    // two tokens is rebuilt whole.
    return QString::fromUtf8(bytes);
}

std::vector<int> BpeTokenizer::applyChatTemplate(const std::vector<ChatMessage>& messages, const std::optional<QJsonArray>&,
                                                 const std::optional<QJsonObject>&) const
{
    if (!chatTemplate)
        throw MissingChatTemplate();
    // Text inside the rendered plain ranges is never matched against added tokens. Passing false
    // to encode means prefixIds and suffixIds are not added around the result.
    const RenderedChat chat = chatTemplate->render(messages, true);
    return encode(chat.text, chat.plainRanges, false);
}

}  // namespace ModelRuntime

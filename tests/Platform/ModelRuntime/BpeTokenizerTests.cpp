/*
 * Loads the tiny model's tokenizer and checks it against a stored reference prompt: the text on
 * either side of the image must encode to the same ids. Other tests check that decoding returns
 * what was encoded, and that special tokens and the chat template are read correctly. Merges
 * written as "a b" strings must behave like merges written as pairs. A damaged or missing
 * tokenizer file must fail to load with an error naming the file and the key it could not use.
 * Each test that edits files works on a fresh copy of the model in a temporary folder.
 */
#include "Platform/ModelRuntime/BpeTokenizer.h"
#include "RuntimeTestSupport.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace ModelRuntime;

namespace {
// Reads prompt.ids from the reference JSON, in order; each helper rereads the file.
std::vector<int> referencePromptIds()
{
    std::vector<int> ids;
    const QJsonObject reference = readJsonFile(tinyModelRoot() + QStringLiteral("/reference/landscape_100x75.json"));
    for (const QJsonValue& id : reference.value(QLatin1String("prompt")).toObject().value(QLatin1String("ids")).toArray())
        ids.push_back(id.toInt());
    return ids;
}

QString referenceChatText()
{
    const QJsonObject reference = readJsonFile(tinyModelRoot() + QStringLiteral("/reference/landscape_100x75.json"));
    return reference.value(QLatin1String("prompt")).toObject().value(QLatin1String("chat_text")).toString();
}

// Returns the half-open range [begin, end); end must not exceed ids.size().
std::vector<int> slice(const std::vector<int>& ids, std::size_t begin, std::size_t end)
{
    return std::vector<int>(ids.begin() + std::ptrdiff_t(begin), ids.begin() + std::ptrdiff_t(end));
}
}  // namespace

TEST(BpeTokenizer, encodesTheTextAroundTheImageLikeTheReference)
{
    const auto tokenizer = BpeTokenizer::load(tinyModelDirectory(), true);
    const std::vector<int> ids = referencePromptIds();
    const QString chat = referenceChatText();
    const qsizetype image = chat.indexOf(QStringLiteral("<image>"));
    // The scans from both ends assume the reference ids hold at least one 448; the text before the
    // first and after the last one is encoded on its own.
    std::size_t firstImageToken = 0;
    while (ids[firstImageToken] != 448)
        ++firstImageToken;
    std::size_t lastImageToken = ids.size() - 1;
    while (ids[lastImageToken] != 448)
        --lastImageToken;
    EXPECT_EQ(tokenizer->encode(chat.left(image), false), slice(ids, 0, firstImageToken));
    // The offset 7 skips the seven characters of "<image>" itself.
    EXPECT_EQ(tokenizer->encode(chat.mid(image + 7), false), slice(ids, lastImageToken + 1, ids.size()));
    // With the flag set, each literal "<image>" becomes the single id 449, the same id tokenToId
    // reports below.
    EXPECT_EQ(tokenizer->encode(QStringLiteral("<image><image>"), true), (std::vector<int>{449, 449}));
}

TEST(BpeTokenizer, decodesWhatItEncodesForAnyText)
{
    const auto tokenizer = BpeTokenizer::load(tinyModelDirectory(), true);
    // These inputs cover accents, a dash, CJK text, runs of spaces and tabs, an emoji, the text of
    // a special token, and the empty string.
    for (const QString& text : {QStringLiteral("Café – 東京 2024!\n\n  tabs\tand   spaces  "), QStringLiteral("🙂 emoji's ok"),
                                QStringLiteral("x<end_of_utterance>y"), QString()}) {
        EXPECT_EQ(tokenizer->decode(tokenizer->encode(text, false), false), text);
    }
    // "2024" must split into one token per digit, so decoding the first id alone gives "2".
    const std::vector<int> digits = tokenizer->encode(QStringLiteral("2024"), false);
    ASSERT_EQ(digits.size(), 4u);
    EXPECT_EQ(tokenizer->decode({digits[0]}, false), QStringLiteral("2"));
    // With the last flag true, decode drops the special end token and keeps only the plain text.
    EXPECT_EQ(tokenizer->decode(tokenizer->encode(QStringLiteral("Hi<end_of_utterance>"), false), true), QStringLiteral("Hi"));
}

TEST(BpeTokenizer, readsSpecialTokensAndTheChatTemplate)
{
    const auto tokenizer = BpeTokenizer::load(tinyModelDirectory(), true);
    EXPECT_EQ(tokenizer->bosToken(), QStringLiteral("<|im_start|>"));
    EXPECT_EQ(tokenizer->eosToken(), QStringLiteral("<end_of_utterance>"));
    EXPECT_EQ(tokenizer->unknownToken(), QStringLiteral("<|endoftext|>"));
    EXPECT_EQ(tokenizer->tokenToId(QStringLiteral("<image>")), 449);
    EXPECT_EQ(tokenizer->idToToken(450), QStringLiteral("<end_of_utterance>"));
    // An id past the vocabulary yields nullopt instead of throwing.
    EXPECT_EQ(tokenizer->idToToken(100000), std::nullopt);
    EXPECT_TRUE(tokenizer->isSpecial(450));

    const std::vector<ChatMessage> messages{
        {ChatMessage::Role::system, QStringLiteral("Be brief."), 0},
        {ChatMessage::Role::user, QStringLiteral("Describe."), 1},
    };
    // Per the expected text, the user message's third field of 1 puts one "<image>" after "User:",
    // and the system message's 0 puts none.
    const std::vector<int> ids = tokenizer->applyChatTemplate(messages, std::nullopt, std::nullopt);
    EXPECT_EQ(tokenizer->decode(ids, false),
              QStringLiteral("<|im_start|>System: Be brief.<end_of_utterance>\nUser:<image>Describe.<end_of_utterance>\nAssistant:"));
}

TEST(BpeTokenizer, acceptsMergesWrittenAsText)
{
    QTemporaryDir folder;
    copyTinyModel(folder);
    QJsonObject file = readJsonFile(folder.filePath(QStringLiteral("tokenizer.json")));
    QJsonObject model = file.value(QLatin1String("model")).toObject();
    // Rewrites each two-element merge array as one "first second" string; the rewritten file must
    // give the same encoding as the original.
    QJsonArray merges;
    for (const QJsonValue& pair : model.value(QLatin1String("merges")).toArray())
        merges.append(pair.toArray().at(0).toString() + QLatin1Char(' ') + pair.toArray().at(1).toString());
    model.insert(QStringLiteral("merges"), merges);
    file.insert(QStringLiteral("model"), model);
    writeFile(folder.filePath(QStringLiteral("tokenizer.json")), QJsonDocument(file).toJson());

    const QString text = QStringLiteral("Write the finished alternative text for the attached image.");
    EXPECT_EQ(BpeTokenizer::load(folder.path(), true)->encode(text, false),
              BpeTokenizer::load(tinyModelDirectory(), true)->encode(text, false));
}

TEST(BpeTokenizer, namesTheFileAndKeyItCannotUnderstand)
{
    // Turns an in-place JSON change into a damage step that reads tokenizer.json, applies the
    // change and writes the file back.
    const auto edit = [](const std::function<void(QJsonObject&)>& change) {
        return [change](const QString& folder) {
            QJsonObject file = readJsonFile(folder + QStringLiteral("/tokenizer.json"));
            change(file);
            writeFile(folder + QStringLiteral("/tokenizer.json"), QJsonDocument(file).toJson());
        };
    };
    const struct {
        const char* name;
        std::function<void(const QString&)> damage;
        // Every string here must appear in the load error.
        QStringList mentioned;
    } cases[] = {
        {"missing", [](const QString& folder) { QFile::remove(folder + QStringLiteral("/tokenizer.json")); },
         {QStringLiteral("tokenizer.json")}},
        {"not JSON", [](const QString& folder) { writeFile(folder + QStringLiteral("/tokenizer.json"), "{\"model\": "); },
         {QStringLiteral("tokenizer.json")}},
        {"unknown pre-tokenizer",
         edit([](QJsonObject& file) { file.insert(QStringLiteral("pre_tokenizer"), QJsonObject{{"type", "Whitespace"}}); }),
         {QStringLiteral("tokenizer.json"), QStringLiteral("pre_tokenizer.type")}},
        {"unigram model",
         edit([](QJsonObject& file) { file.insert(QStringLiteral("model"), QJsonObject{{"type", "Unigram"}}); }),
         {QStringLiteral("tokenizer.json"), QStringLiteral("model.type")}},
        {"merge that is no pair",
         edit([](QJsonObject& file) {
             QJsonObject model = file.value(QLatin1String("model")).toObject();
             // A merge entry with a single element, which cannot form a pair.
             model.insert(QStringLiteral("merges"), QJsonArray{QJsonArray{"a"}});
             file.insert(QStringLiteral("model"), model);
         }),
         {QStringLiteral("model.merges")}},
        {"unknown chat template",
         [](const QString& folder) {
             QJsonObject config = readJsonFile(folder + QStringLiteral("/tokenizer_config.json"));
             config.insert(QStringLiteral("chat_template"), QStringLiteral("{{ messages }}"));
             writeFile(folder + QStringLiteral("/tokenizer_config.json"), QJsonDocument(config).toJson());
         },
         {QStringLiteral("tokenizer_config.json"), QStringLiteral("chat_template")}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        QTemporaryDir folder;
        copyTinyModel(folder);
        testCase.damage(folder.path());
        // Each case damages its own fresh copy, so one case cannot affect the next.
        expectLoadError([&] { PretrainedTokenizer::load(folder.path(), true); }, testCase.mentioned);
    }
}

TEST(BpeTokenizer, aModelWithoutChatTemplateSaysSo)
{
    QTemporaryDir folder;
    copyTinyModel(folder);
    // The template is removed from both places it can come from; loading still succeeds, and only
    // applying the template throws.
    QFile::remove(folder.filePath(QStringLiteral("chat_template.json")));
    QJsonObject config = readJsonFile(folder.filePath(QStringLiteral("tokenizer_config.json")));
    config.remove(QStringLiteral("chat_template"));
    writeFile(folder.filePath(QStringLiteral("tokenizer_config.json")), QJsonDocument(config).toJson());
    const auto tokenizer = PretrainedTokenizer::load(folder.path(), true);
    EXPECT_THROW(tokenizer->applyChatTemplate({ChatMessage{}}, std::nullopt, std::nullopt), PretrainedTokenizer::MissingChatTemplate);
}

#pragma once

#include "Platform/ModelRuntime/ChatTemplate.h"
#include "Platform/ModelRuntime/PretrainedTokenizer.h"

#include <QHash>
#include <QRegularExpression>
#include <QString>

#include <optional>
#include <vector>

namespace ModelRuntime {

class JsonSection;

// Byte-level BPE read from tokenizer.json and its companion files: added and special tokens
// are matched before the pre-tokenizer, words are merged by rank, and decoding maps the byte
// alphabet back to UTF-8.
class BpeTokenizer final : public PretrainedTokenizer {
public:
    static std::shared_ptr<BpeTokenizer> load(const QString& modelDirectory, bool strict);

    std::vector<int> encode(const QString& text, bool addSpecialTokens) const override;
    QString decode(const std::vector<int>& ids, bool skipSpecialTokens) const override;
    std::optional<int> tokenToId(const QString& token) const override;
    std::optional<QString> idToToken(int id) const override;
    std::optional<QString> bosToken() const override { return bos; }
    std::optional<QString> eosToken() const override { return eos; }
    std::optional<QString> unknownToken() const override { return unknown; }
    std::vector<int> applyChatTemplate(const std::vector<ChatMessage>& messages, const std::optional<QJsonArray>& tools,
                                       const std::optional<QJsonObject>& additionalContext) const override;

    bool isSpecial(int id) const;
    int vocabularySize() const { return int(tokens.size()); }

private:
    struct AddedToken {
        QString content;
        int id = 0;
        bool special = false;
        bool lstrip = false;
        bool rstrip = false;
    };
    struct PreTokenizerStep {
        enum class Kind { digits, byteLevel, split };
        Kind kind = Kind::byteLevel;
        bool individualDigits = false;
        bool addPrefixSpace = false;
        bool useRegex = true;
        QRegularExpression pattern;
        bool removeMatches = false;
    };

    BpeTokenizer() = default;
    void readModel(const JsonSection& file, bool strict);
    void readPreTokenizer(const JsonSection& file, const QJsonObject& description, bool strict);
    void readSpecialTokens(const QString& directory);

    std::vector<QString> preTokenize(const QString& text) const;
    void encodeSegment(const QString& text, std::vector<int>& out) const;
    void mergeWord(const QString& word, std::vector<int>& out) const;

    QHash<QString, int> vocabulary;
    std::vector<QString> tokens;
    QHash<QString, int> mergeRanks;  // "left\x1fright" -> rank
    std::vector<AddedToken> addedTokens;  // longest first
    std::vector<bool> specialIds;
    std::vector<PreTokenizerStep> preTokenizer;
    bool byteLevelDecoder = true;
    bool ignoreMerges = false;  // a word that is itself in the vocabulary is taken whole
    bool normalizeNfc = false;
    std::optional<int> unknownId;
    std::vector<int> prefixIds;  // added by the post-processor when special tokens are asked for
    std::vector<int> suffixIds;
    std::optional<QString> bos;
    std::optional<QString> eos;
    std::optional<QString> unknown;
    std::optional<ChatTemplate> chatTemplate;
};

}  // namespace ModelRuntime

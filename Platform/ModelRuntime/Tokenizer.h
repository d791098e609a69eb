#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ModelRuntime {

// One turn of a chat; images stand where the template puts a user turn's images.
struct ChatMessage {
    enum class Role { system, user, assistant };
    Role role = Role::user;
    QString text;
    int imageCount = 0;
};

// The tokenizer as the runtime uses it. Implementations are immutable after loading and safe
// to use from several threads.
class Tokenizer {
public:
    virtual ~Tokenizer() = default;

    virtual std::vector<int> encode(const QString& text, bool addSpecialTokens) const = 0;
    virtual QString decode(const std::vector<int>& ids, bool skipSpecialTokens) const = 0;
    virtual std::optional<int> tokenToId(const QString& token) const = 0;
    virtual std::optional<QString> idToToken(int id) const = 0;
    virtual std::optional<QString> bosToken() const = 0;
    virtual std::optional<QString> eosToken() const = 0;
    virtual std::optional<QString> unknownToken() const = 0;
    // Renders the conversation with the model's chat template and a generation prompt.
    // Throws ModelRuntimeError::missingChatTemplate() when the model has none.
    virtual std::vector<int> applyChatTemplate(const std::vector<ChatMessage>& messages,
                                               const std::optional<QJsonArray>& tools,
                                               const std::optional<QJsonObject>& additionalContext) const = 0;
};

// Loads the tokenizer of a model folder; supplied by whoever loads the model.
using TokenizerLoader = std::function<std::shared_ptr<Tokenizer>(const QString& modelDirectory)>;

}  // namespace ModelRuntime

#pragma once

#include "Platform/ModelRuntime/PretrainedTokenizer.h"
#include "Platform/ModelRuntime/Tokenizer.h"
#include "QuillmoorMac/Providers/NativeMLXService.h"

#include <memory>
#include <optional>
#include <vector>

// Hands the runtime the tokenizer library's tokenizer of a model folder, loaded strictly.
struct NativeMLXService::TransformersLoader {
    // The tokenizer library's tokenizer presented as the runtime's; forwards every operation.
    class TokenizerBridge final : public ModelRuntime::Tokenizer {
    public:
        explicit TokenizerBridge(std::shared_ptr<ModelRuntime::PretrainedTokenizer> upstream);

        std::vector<int> encode(const QString& text, bool addSpecialTokens) const override;
        QString decode(const std::vector<int>& ids, bool skipSpecialTokens) const override;
        std::optional<int> tokenToId(const QString& token) const override;
        std::optional<QString> idToToken(int id) const override;
        std::optional<QString> bosToken() const override;
        std::optional<QString> eosToken() const override;
        std::optional<QString> unknownToken() const override;
        // The library's missing-template error becomes the runtime's; others pass unchanged.
        std::vector<int> applyChatTemplate(const std::vector<ModelRuntime::ChatMessage>& messages,
                                           const std::optional<QJsonArray>& tools,
                                           const std::optional<QJsonObject>& additionalContext) const override;

        const std::shared_ptr<ModelRuntime::PretrainedTokenizer> upstream;
    };

    std::shared_ptr<ModelRuntime::Tokenizer> operator()(const QString& modelDirectory) const;
};

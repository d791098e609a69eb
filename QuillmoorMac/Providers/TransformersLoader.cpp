/*
 * Adapts the tokenizer library to the runtime's Tokenizer interface. The loader call loads a model
 * folder into a PretrainedTokenizer and wraps it in a TokenizerBridge, which shares ownership of
 * it and forwards each call; only applyChatTemplate changes anything, turning the library's
 * missing-template exception into the runtime's ModelRuntimeError.
 */
#include "QuillmoorMac/Providers/TransformersLoader.h"

#include "Platform/ModelRuntime/ModelRuntimeError.h"

NativeMLXService::TransformersLoader::TokenizerBridge::TokenizerBridge(
    std::shared_ptr<ModelRuntime::PretrainedTokenizer> upstream)
    : upstream(std::move(upstream))
{
}

// This and the six forwards below pass arguments and results straight through, so outputs and
// exceptions are the library's own.
std::vector<int> NativeMLXService::TransformersLoader::TokenizerBridge::encode(const QString& text,
                                                                               bool addSpecialTokens) const
{
    return upstream->encode(text, addSpecialTokens);
}

QString NativeMLXService::TransformersLoader::TokenizerBridge::decode(const std::vector<int>& ids,
                                                                      bool skipSpecialTokens) const
{
    return upstream->decode(ids, skipSpecialTokens);
}

std::optional<int> NativeMLXService::TransformersLoader::TokenizerBridge::tokenToId(const QString& token) const
{
    return upstream->tokenToId(token);
}

std::optional<QString> NativeMLXService::TransformersLoader::TokenizerBridge::idToToken(int id) const
{
    return upstream->idToToken(id);
}

std::optional<QString> NativeMLXService::TransformersLoader::TokenizerBridge::bosToken() const
{
    return upstream->bosToken();
}

std::optional<QString> NativeMLXService::TransformersLoader::TokenizerBridge::eosToken() const
{
    return upstream->eosToken();
}

std::optional<QString> NativeMLXService::TransformersLoader::TokenizerBridge::unknownToken() const
{
    return upstream->unknownToken();
}

std::vector<int> NativeMLXService::TransformersLoader::TokenizerBridge::applyChatTemplate(
    const std::vector<ModelRuntime::ChatMessage>& messages, const std::optional<QJsonArray>& tools,
    const std::optional<QJsonObject>& additionalContext) const
{
    try {
        // Only MissingChatTemplate is caught; any other exception leaves unchanged, and the caught
        // exception object itself is not kept.
        return upstream->applyChatTemplate(messages, tools, additionalContext);
    } catch (const ModelRuntime::PretrainedTokenizer::MissingChatTemplate&) {
        throw ModelRuntime::ModelRuntimeError::missingChatTemplate();
    }
}

std::shared_ptr<ModelRuntime::Tokenizer> NativeMLXService::TransformersLoader::operator()(
    const QString& modelDirectory) const
{
    // Each call loads the folder anew and returns a new bridge; errors from load reach the caller
    // as thrown.
    return std::make_shared<TokenizerBridge>(ModelRuntime::PretrainedTokenizer::load(modelDirectory, true));
}

#pragma once

#include "Platform/ModelRuntime/Tokenizer.h"

#include <QString>

#include <memory>
#include <stdexcept>

namespace ModelRuntime {

// The tokenizer library: reads a pretrained tokenizer (tokenizer.json and its companion
// files) from a model folder. Its operations mirror the runtime's tokenizer; a model without
// a chat template throws MissingChatTemplate from applyChatTemplate.
class PretrainedTokenizer : public Tokenizer {
public:
    class MissingChatTemplate : public std::runtime_error {
    public:
        MissingChatTemplate() : std::runtime_error("This tokenizer does not have a chat template.") {}
    };

    // Throws ModelRuntimeError (loadFailed, naming the file) when the folder cannot be read;
    // `strict` refuses files with entries the library does not understand.
    static std::shared_ptr<PretrainedTokenizer> load(const QString& modelDirectory, bool strict);
};

}  // namespace ModelRuntime

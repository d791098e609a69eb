#pragma once

#include "Platform/ModelRuntime/Tokenizer.h"

#include <QString>

#include <optional>
#include <vector>

namespace ModelRuntime {

// A model's chat template. The runtime renders the template families of the models it runs
// natively (no general template engine): the family is recognised from the template text, and
// rendering reproduces what the template yields for a conversation of system, user and
// assistant turns whose user turns put their images before their text.
class ChatTemplate {
public:
    enum class Family {
        idefics3,  // "<|im_start|>Role: text<end_of_utterance>\n" ... "Assistant:"
    };

    static std::optional<ChatTemplate> recognise(const QString& templateText);

    Family family() const { return templateFamily; }
    QString render(const std::vector<ChatMessage>& messages, bool addGenerationPrompt) const;

private:
    explicit ChatTemplate(Family family) : templateFamily(family) {}
    Family templateFamily;
};

}  // namespace ModelRuntime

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
        mistral,   // "<s>[SYSTEM_PROMPT]text[/SYSTEM_PROMPT][INST][IMG]text[/INST]answer</s>"
    };

    // `bos` and `eos` are the tokenizer's own, which some templates write out.
    static std::optional<ChatTemplate> recognise(const QString& templateText, const std::optional<QString>& bos = std::nullopt,
                                                 const std::optional<QString>& eos = std::nullopt);

    Family family() const { return templateFamily; }
    QString render(const std::vector<ChatMessage>& messages, bool addGenerationPrompt) const;

private:
    explicit ChatTemplate(Family family) : templateFamily(family) {}
    QString renderIdefics3(const std::vector<ChatMessage>& messages, bool addGenerationPrompt) const;
    QString renderMistral(const std::vector<ChatMessage>& messages) const;

    Family templateFamily;
    QString beginText;
    QString endText;
    // What the template puts in the system slot when the conversation has no system turn.
    QString defaultSystemText;
};

}  // namespace ModelRuntime

#pragma once

#include "Platform/ModelRuntime/Tokenizer.h"

#include <QString>

#include <optional>
#include <vector>

namespace ModelRuntime {

// A rendered conversation. Only the template's own markup may spell control tokens; the turns'
// text comes from outside (instructions, recognised text) and is encoded as plain text whatever
// it contains, so it can neither restructure the conversation nor add image places.
struct RenderedChat {
    struct Range {
        qsizetype start = 0;
        qsizetype end = 0;
    };
    QString text;
    std::vector<Range> plainRanges;  // ascending, not overlapping

    void appendMarkup(const QString& markup) { text += markup; }
    void appendPlain(const QString& plain)
    {
        if (plain.isEmpty())
            return;
        plainRanges.push_back({text.size(), text.size() + plain.size()});
        text += plain;
    }
};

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
    RenderedChat render(const std::vector<ChatMessage>& messages, bool addGenerationPrompt) const;

private:
    explicit ChatTemplate(Family family) : templateFamily(family) {}
    RenderedChat renderIdefics3(const std::vector<ChatMessage>& messages, bool addGenerationPrompt) const;
    RenderedChat renderMistral(const std::vector<ChatMessage>& messages) const;

    Family templateFamily;
    QString beginText;
    QString endText;
    // What the template puts in the system slot when the conversation has no system turn.
    QString defaultSystemText;
};

}  // namespace ModelRuntime

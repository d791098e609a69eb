#pragma once

#include "Platform/SystemModel/SystemLanguageModel.h"

namespace SystemModel {

// Linux ships no system language model: the system reports itself unsupported and the
// device as not eligible, and a session, should one be made, fails every request.
class LinuxSystemLanguageModel final : public SystemLanguageModel {
public:
    bool isSupported() const override;
    Availability availability() const override;
    std::shared_ptr<LanguageModelSession> makeSession(const std::optional<QString>& instructions) override;
};

}  // namespace SystemModel

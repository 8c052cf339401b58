#pragma once
// The error every AI-tool path throws: one sentence, returned to the AI tool as the result of
// its call and shown to the person by the assistant.

#include "OstrelPlatform/Error.h"

#include <string>

namespace ostrel::core {

class ControlError : public ostrel::Error {
public:
    explicit ControlError(const std::string& message) : Error(message) {}
    std::string message() const { return what(); }
};

} // namespace ostrel::core

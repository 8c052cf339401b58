#pragma once
// What an approval alert shows: AI tools' questions and the phone questions raced with it.

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::core {

// Whether each question is put to the person, or every one is answered yes without asking.
enum class Approval : uint8_t { Ask, AllowAll };

struct QuestionSpec {
    std::string title;
    std::string message;
    std::string confirm;
    bool destructive = false;
    std::optional<std::string> footnote;
    friend bool operator==(const QuestionSpec&, const QuestionSpec&) = default;
};

} // namespace ostrel::core

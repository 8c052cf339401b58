#pragma once
// What an approval alert shows: AI tools' questions and the phone questions raced with it.

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::core {

// Whether each question is put to the person, or every one is answered yes without asking.
enum class Approval : uint8_t { Ask, AllowAll };

// Who asks a question from outside this process: its questions wait, are bounded and are
// refused together by `key`; `name` is how the window and the refusals name it.
struct QuestionAsker {
    std::string key;
    std::string name;
    friend bool operator==(const QuestionAsker&, const QuestionAsker&) = default;
};

struct QuestionSpec {
    std::string title;
    std::string message;
    std::string confirm;
    bool destructive = false;
    std::optional<std::string> footnote;
    // None: asked for no one in particular (a test's question); it shares one place in the queue.
    std::optional<QuestionAsker> asker;
    friend bool operator==(const QuestionSpec&, const QuestionSpec&) = default;
};

} // namespace ostrel::core

#pragma once
// What a question from outside shows: AI tools' questions and the phone questions raced with
// them, and the sign-in questions an outside caller's connect raises.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// A box the person types an answer into (a sign-in's username or password, a server's own
// question); a secret one shows no characters.
struct QuestionField {
    std::string label;          // empty for the lone box of a question
    bool secret = false;
    friend bool operator==(const QuestionField&, const QuestionField&) = default;
};

// Words the question quotes from someone else (a server's sign-in instruction), shown apart
// from the question's own under `caption`.
struct QuestionQuote {
    std::string caption;
    std::string text;
    friend bool operator==(const QuestionQuote&, const QuestionQuote&) = default;
};

struct QuestionSpec {
    std::string title;
    std::string message;
    std::string confirm;
    bool destructive = false;
    std::optional<std::string> footnote;
    // None: asked for no one in particular (a test's question); it shares one place in the queue.
    std::optional<QuestionAsker> asker;
    // The boxes answered with the confirming button, in order; their texts come back with a yes.
    std::vector<QuestionField> fields;
    std::optional<QuestionQuote> quoted;
    friend bool operator==(const QuestionSpec&, const QuestionSpec&) = default;
};

} // namespace ostrel::core

#pragma once
// The command line being typed at a shell prompt, rebuilt from what the application sends to
// the shell: printable text appends, the editing keys it can follow edit, anything else (escape
// sequences, other control characters) makes the guess unreliable until the next Return or
// clear. Main thread only; the callbacks run inside the call that caused them.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

// Whether text put on a tab's command line from outside the person's typing lands on an empty
// shell prompt, and if not, why not.
enum class PromptState : uint8_t { Ready, NotConnected, FullScreen, ProgramRunning, LineNotEmpty, Unknown };

class PromptTracker {
public:
    std::string line;
    bool reliable = true;
    // A non-empty, reliable line submitted with Return.
    std::function<void(const std::string&)> submitted;
    // After every onSent and set.
    std::function<void()> changed;

    void onSent(std::string_view text);
    void set(std::string newLine);
    void reset();

    // Key pieces: one scalar, a lone ESC, ESC and one scalar, or a whole CSI/SS3 sequence.
    static std::vector<std::string> split(std::string_view text);

private:
    void apply(const std::string& piece);
};

} // namespace ostrel::core

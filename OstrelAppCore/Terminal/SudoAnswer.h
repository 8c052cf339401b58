#pragma once
// When a tab may type its client's saved password into sudo by itself. A submitted command
// line that runs sudo arms it for five minutes; the end of a command, the end of the session,
// a later line without sudo or one answer disarms it. Beyond the window, the answer is due only
// for sudo's own prompt ("[sudo] password for <user>:") arriving as the very next output after
// the submitted line, so a program that merely prints something prompt-like never receives
// the password. A plain value, main thread only.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

class SudoAnswer {
public:
    using Time = std::chrono::system_clock::time_point;
    static constexpr std::chrono::seconds window{300};
    // Output kept after a submitted line; sudo's prompt comes well within it.
    static constexpr size_t MaxWatched = 4096;

    std::optional<Time> until;

    // "sudo" as a word at the start of the line or after ";", "&", "|" or "(".
    static bool runsSudo(std::string_view line);
    // The plain row, trimmed, is sudo's own prompt, naming `user` when one is given.
    static bool isSudoPrompt(std::string_view row, const std::optional<std::string>& user);

    bool armed(Time now) const;
    void submitted(std::string_view line, Time now);
    void finished();
    // Every batch of output, in order.
    void observe(std::string_view output);
    bool shouldAnswer(std::string_view cursorRow, bool altScreen, Time now,
                      const std::optional<std::string>& user) const;
    bool take(Time now);
    // The submitted line that armed it.
    const std::string& line() const { return m_line; }

private:
    bool promptIsNextOutput() const;

    std::string m_line;        // the line that armed it
    std::string m_since;       // output after it, up to MaxWatched
    bool m_overflow = false;
};

} // namespace ostrel::core

#pragma once
// One sign-in of a plan program, run as a child process: its output is read for the sign-in
// page's address (passed on only when it parses as https) and the code the person enters
// there, a code from the browser can be typed into it, and it ends signed in, failed or
// cancelled. Safe to use from any thread; its state is guarded by one lock.

#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/Process.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace ostrel::ai {

enum class CliLoginState { Starting, Waiting, Checking, SignedIn, Failed, Cancelled };

struct CliLoginView {
    CliLoginState state = CliLoginState::Starting;
    std::optional<std::string> url;
    std::optional<std::string> code;
    std::optional<std::string> message;
    bool operator==(const CliLoginView&) const = default;
};

// What a sign-in program printed so far (at most 64 KiB is kept), read as it comes: the first
// https address and the one-time code after it, each taken once something follows it, since
// either may go on in the next piece.
class CliLoginOutput {
public:
    void note(std::string_view piece);
    const std::string& text() const { return m_text; }
    const std::optional<std::string>& url() const { return m_url; }
    const std::optional<std::string>& code() const { return m_code; }
    // The last line that is not blank, at most 300 bytes of it: the reason of a failure.
    std::string lastLine() const;

private:
    std::string m_text;
    std::optional<std::string> m_url;
    std::optional<std::string> m_code;
};

class CliLogin {
public:
    // Starts the program; throws ProcessStartError.
    CliLogin(const platform::ProcessSpec& spec, std::string displayName,
             platform::Clock::duration limit = std::chrono::minutes(15));
    ~CliLogin();                    // cancels a sign-in still running and waits for it
    CliLogin(const CliLogin&) = delete;
    CliLogin& operator=(const CliLogin&) = delete;

    void cancel();
    // Types the code into the waiting sign-in; AiError "That code doesn't look right" or
    // "Nothing is waiting for a code".
    void submit(const std::string& code);
    CliLoginView view() const;
    bool hasEnded() const;
    // Waits until `condition` holds for the view, or the deadline; true when it held.
    bool waitFor(const std::function<bool(const CliLoginView&)>& condition, platform::Deadline deadline) const;

private:
    void readOutput(platform::Clock::duration limit);
    void noteOutput(const std::string& text);

    const std::string m_displayName;
    std::unique_ptr<platform::ChildProcess> m_child;
    platform::CancelSource m_cancel;
    mutable std::mutex m_mutex;     // guards m_view, m_output and writes to the child
    mutable std::condition_variable m_changed;
    CliLoginView m_view;
    CliLoginOutput m_output;
    std::thread m_reader;
};

} // namespace ostrel::ai

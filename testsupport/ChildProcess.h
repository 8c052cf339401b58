#pragma once
// A helper program started for a test (a telnet server, socat): its standard output and error
// go to a log file in a fresh temporary folder, so a failing test can show what it said.
// Destruction ends it (SIGTERM, then SIGKILL) and reaps it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ostrel::testsupport {

class ChildProcess {
public:
    // Starts argv[0] (a path) with the rest as arguments; throws when it cannot be started.
    explicit ChildProcess(std::vector<std::string> argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // All it has written so far, a line perhaps half written at its end: for a failure's message.
    std::string log() const;
    // What it has written up to its last line's end. The helper writes as this reads, so whatever
    // a test finds in or counts from the log reads this: a half-written "held 32" is not "held 3".
    std::string lines() const;
    // Waits until its whole lines satisfy `found` or the limit passes; returns those lines then.
    std::optional<std::string> waitForLog(const std::function<bool(const std::string&)>& found,
                                          std::chrono::milliseconds limit) const;
    bool isRunning();

private:
    pid_t m_pid = -1;
    std::string m_folder;
    std::string m_logPath;
};

} // namespace ostrel::testsupport

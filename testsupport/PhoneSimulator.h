#pragma once
// A paired phone for tests: testsupport/phone/simulator.py (Debian's /usr/bin/python3 with
// python3-nacl), signed in to the backend stand-in as the account the test names, playing the
// phone's side of the phone channel over the relay tables. The test sends it one JSON command
// a line and gets one JSON event line back; what it printed and its error output are kept for
// the failure message. The commands are listed at the top of simulator.py.

#include "testsupport/TempHome.h"

#include <chrono>
#include <string>

namespace ostrel::testsupport {

class PhoneSimulator {
public:
    // Starts the phone and waits for it to sign in; throws std::runtime_error with its output
    // when it fails or does not answer within the limit.
    PhoneSimulator(const std::string& url, const std::string& publishableKey, const std::string& email,
                   const std::string& password, std::chrono::milliseconds limit = std::chrono::seconds(30));
    ~PhoneSimulator();   // "quit", then SIGTERM if it lingers
    PhoneSimulator(const PhoneSimulator&) = delete;
    PhoneSimulator& operator=(const PhoneSimulator&) = delete;

    // One command (a JSON object on one line) and the event line it answers with; throws
    // std::runtime_error with the output so far when none comes within the limit.
    std::string command(const std::string& json, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Everything it printed, then its error output.
    std::string output() const;

private:
    std::string readLine(std::chrono::steady_clock::time_point deadline);
    void shutdown();

    TempDir m_folder{"ostrel-phone"};
    int m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    std::string m_buffer;
    std::string m_printed;
};

} // namespace ostrel::testsupport

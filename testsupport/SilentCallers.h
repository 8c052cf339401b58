#pragma once
// Callers that hold a local socket's places and give nothing for them: a process of their own
// (another peer than the test's) keeps `count` connections open to `path`, each sending nothing
// or only the first byte of a request, and connects again at once whenever one is closed or
// refused, for as long as it lives. Destruction ends it.

#include "testsupport/ChildProcess.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace ostrel::testsupport {

class SilentCallers {
public:
    enum class Send { Nothing, FirstByte };
    SilentCallers(const std::string& path, size_t count, Send send = Send::Nothing);

    pid_t pid() const { return m_child.pid(); }
    // Waits until it has held all its connections at once (false when that never came).
    bool holdingAll(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // How many connections it has made so far, for a test that wants them let go and made again.
    size_t made() const;
    std::string log() const { return m_child.log(); }

private:
    size_t m_count;
    ChildProcess m_child;
};

} // namespace ostrel::testsupport

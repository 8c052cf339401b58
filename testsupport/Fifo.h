#pragma once
// A FIFO with no writer, the file that stalls a careless reader: opening it for reading
// without O_NONBLOCK waits until some process opens it for writing. returnsWithin() runs a
// call that should refuse it and, should the call block after all, lets it go by opening the
// write end, so a faulty reader fails the test instead of hanging the test process.

#include <chrono>
#include <filesystem>
#include <functional>

namespace ostrel::testsupport {

class Fifo {
public:
    explicit Fifo(std::filesystem::path path);   // creates its folders; throws on failure
    ~Fifo();                                     // releases any reader still blocked, removes it
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // True when `call` returned within `limit` (what it threw is swallowed: only whether it
    // came back counts).
    bool returnsWithin(const std::function<void()>& call, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void release() const;
    std::filesystem::path m_path;
};

} // namespace ostrel::testsupport

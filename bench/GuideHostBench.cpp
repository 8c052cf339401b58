// The guide host's cold start: from exec to the answer frame for a hello while no guide runs,
// which the browser pays for every port it opens. Measured beside the smallest Python native
// host doing the same framing and socket round trip, in the same run.

#include "Summary.h"
#include "OstrelSourceDir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::string hello = R"({"type":"hello","v":1})";

// Starts the program, sends one hello frame, waits for the whole answer frame; the time from
// the start to the answer, in milliseconds.
double oneStart(const std::vector<std::string>& argv)
{
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0)
        std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto started = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    std::string frame(4, '\0');
    const uint32_t length = uint32_t(hello.size());
    std::memcpy(frame.data(), &length, 4);
    frame += hello;
    if (::write(in[1], frame.data(), frame.size()) != ssize_t(frame.size()))
        std::abort();
    uint8_t header[4];
    size_t got = 0;
    while (got < 4) {
        const ssize_t n = ::read(out[0], header + got, 4 - got);
        if (n <= 0)
            std::abort();
        got += size_t(n);
    }
    std::vector<char> body(header[0] | header[1] << 8 | header[2] << 16);
    for (got = 0; got < body.size();) {
        const ssize_t n = ::read(out[0], body.data() + got, body.size() - got);
        if (n <= 0)
            std::abort();
        got += size_t(n);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    ::close(in[1]);
    ::close(out[0]);
    int status;
    ::waitpid(pid, &status, 0);
    return ms;
}

double median(const std::vector<std::string>& argv, int runs)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        times.push_back(oneStart(argv));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main()
{
    char folder[] = "/tmp/ostrel-guide-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        return 1;
    ::setenv("OSTREL_GUIDE_SOCKET", (std::string(folder) + "/guide.sock").c_str(), 1);
    const std::vector<std::string> ours = {OSTREL_EXECUTABLE, "chrome-extension://icifjmpfgfjgacnhkpkmlhjefephbfej/"};
    const std::vector<std::string> reference = {"/usr/bin/python3", OSTREL_SOURCE_DIR "/bench/guide_host_reference.py"};
    median(ours, 3);   // warm the page cache for both
    median(reference, 3);
    const int runs = 31;
    const double oursMs = median(ours, runs);
    const double referenceMs = median(reference, runs);
    std::printf("guide host cold start, hello to answer: ostrel %.1f ms, python3 reference %.1f ms (median of %d)\n",
                oursMs, referenceMs, runs);
    ostrel::bench::summaryLine("guide host cold start", "python3 native host", referenceMs / oursMs);
    ::rmdir(folder);
    return oursMs < 100 ? 0 : 1;
}

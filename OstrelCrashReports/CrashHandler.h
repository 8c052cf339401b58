#pragma once
// The crash handler: on a fatal signal it writes a pending report (signal, fault address and
// the crashing thread's frames as image and offset) into a folder, using only calls that are
// safe in a signal handler, then lets the earlier handler (or the default action) end the
// process. The next start reads the report back with readPending.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::crashreports {

struct PendingCrash {
    std::filesystem::path file;
    int signal = 0;
    uint64_t faultAddress = 0;
    struct Frame {
        uint64_t offset = 0;          // within the image, or the raw address without one
        std::string image;            // full path; empty when unknown
    };
    std::vector<Frame> frames;        // innermost first
};

namespace CrashHandler {
    // Process-wide; a second install replaces the folder.
    void install(const std::filesystem::path& folder);
    void uninstall();
    // The newest reports of the folder, sixteen at most (the rest wait for a later start), each
    // read only when it is a regular file of at most 512 KiB, of at most 64 frames; a file that
    // is neither is removed unread.
    std::vector<PendingCrash> readPending(const std::filesystem::path& folder);
    std::string signalName(int signal);
} // namespace CrashHandler

} // namespace ostrel::crashreports

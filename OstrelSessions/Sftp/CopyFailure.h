#pragma once
// The sentences a failed copy or save ends with, in one place: what happened, in the person's
// words (the connection dropped, the server went quiet, a disk filled up, a permission was
// refused), followed by what became of the target.

#include <optional>
#include <string>
#include <vector>

namespace ostrel::sessions {

namespace CopyFailure {
    inline constexpr const char* connectionLost = "The connection to the server was lost.";
    inline constexpr const char* serverSilent = "The server stopped answering.";
    inline constexpr const char* serverFull = "The disk on the server is full.";
    inline constexpr const char* localFull = "The disk on this computer is full.";
    inline constexpr const char* oldKept = "The old file was kept.";
    inline constexpr const char* nothingLeft = "Nothing was left in its place.";

    // A failed SFTP step: the library's error code, the server's status code when it sent one,
    // and the library's own text for anything else.
    std::string fromLibrary(int libraryError, unsigned long serverStatus, const std::string& libraryText);
    // A status code the server answered a write, an open or a rename with.
    std::string fromStatus(unsigned long serverStatus);
    // A failed step on this computer's disk (an errno value) for `path`.
    std::string fromSystem(int error, const std::string& path);
    // The file had to be written in place (its folder takes no new files) and the copy stopped.
    std::string cutInPlace(const std::string& path);
    // A temporary file that could not be removed, named so the person can find it; or several,
    // from files copied at once.
    std::string leftBehind(bool oldKept, const std::string& temporaryPath);
    std::string leftBehind(bool oldKept, const std::vector<std::string>& temporaryPaths);
    // The copy was whole when the old file was asked to go (a server without an atomic rename)
    // and stopped before it was put in its place: where the new one is.
    std::string wholeLeftBehind(const std::string& target, const std::string& temporaryPath);
    // The whole copy was being renamed over the old file when the server stopped answering: it
    // may still take its place.
    std::string mayStillBePlaced(const std::string& temporaryPath);

    // What happened (in the person's words) followed by what became of the target.
    std::string sentence(const std::string& cause, const std::optional<std::string>& outcome);
    // Whether `outcome` tells of something a stopped copy left on the way (a temporary file, a
    // file cut in place), as opposed to a clean end (the old file kept, nothing left).
    bool leftSomething(const std::optional<std::string>& outcome);
    // Rethrows the exception being handled: cancellation unchanged unless it left something
    // (then a CopyCancelledError naming it), anything else as a RemoteFileError whose sentence
    // says what happened, then `outcome` when there is one.
    [[noreturn]] void rethrow(const std::optional<std::string>& outcome);
} // namespace CopyFailure

// Runs `write` into `sink` and closes it, so the new file takes the old one's place; when
// anything fails the sink is abandoned (the old file stays) and the failure is rethrown with
// what became of the target.
template <class Sink, class Write> void writeWhole(Sink& sink, Write write)
{
    try {
        write();
        sink.close();
    } catch (...) {
        sink.abandon();
        CopyFailure::rethrow(sink.outcome());
    }
}

} // namespace ostrel::sessions

#pragma once
// The helper roles of the one executable, chosen before any window, lock or vault exists:
// the browser's native-messaging host and its registration, git's credential helper, the
// phone-prompt hook and its test, the crash-report test and the two MCP servers. The first
// switch that matches, in the table's order, runs its mode to the end.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::app {

// Standard input, output and error of a helper mode; tests give their own.
struct ModeConsole {
    // Standard input to its end, as bytes, if it ends within `most` bytes; none past them, and
    // nothing more is read: a helper takes no more than its peer ever sends.
    std::function<std::optional<std::string>(size_t most)> readInput;
    std::function<void(std::string_view)> write;    // to standard output, as given
    std::function<void(std::string_view)> error;    // to standard error; none: to `write`
    // The next bytes of standard input as they come, none once it has ended: the MCP servers
    // answer each line while their client keeps the input open.
    std::function<std::optional<std::string>()> readSome;
    // The program's own messages go to standard error, so a helper's output stays clean.
    void fail(std::string_view text) const { (error ? error : write)(text); }
    static ModeConsole standard();
};

namespace CommandLineModes {
    // `arguments` is the whole command line, program path first. Nothing when no mode matched
    // (the windowed start goes on); otherwise the exit status the process ends with.
    std::optional<int> run(const std::vector<std::string>& arguments, const ModeConsole& console);
} // namespace CommandLineModes

} // namespace ostrel::app

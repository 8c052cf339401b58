#pragma once
// Runs a shell command line for a test (a key generator, a converter) and gives back its
// standard output and exit status. Standard error goes to the test's own output, so a
// failing fixture step shows why.

#include <string>

namespace ostrel::testsupport {

struct CommandResult {
    int exitCode = -1;      // -1 when the command did not exit normally
    std::string output;
};

CommandResult runCommand(const std::string& commandLine);

// Quotes one argument for /bin/sh.
std::string shellQuote(const std::string& argument);

} // namespace ostrel::testsupport

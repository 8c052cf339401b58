// Process entry: a helper role runs and ends the process; otherwise the windowed start.

#include "Ostrel/CommandLineModes.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv, argv + argc);
    if (const auto status = ostrel::app::CommandLineModes::run(arguments, ostrel::app::ModeConsole::standard()))
        return *status;
    std::puts("Ostrel " OSTREL_VERSION ": this build has no windowed application yet.");
    return 1;
}

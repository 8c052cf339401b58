// Reading and changing Claude Code's ~/.claude.json, which keeps per-project history and can
// grow to tens of megabytes, as the connect center does on the main thread: `status` (is our
// server there) and `add` (write our entry) on files of 1, 10 and 50 MB. The outside reference
// is jq reading the same member (`jq -r .mcpServers.ostrel.command`) and setting it
// (`jq '.mcpServers.ostrel = {...}' > file`) on the same file in the same run. Peak memory of
// each side is measured in a child process of its own.

#include "OstrelAppCore/Control/McpConnect.h"

#include "testsupport/TempHome.h"

#include "Summary.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

using namespace ostrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

const std::string Exe = "/usr/bin/ostrel";

core::McpConnect::Target target(const std::string& path)
{
    return {"claude-code", "Claude Code", path, true, "", false};
}

// A file shaped like Claude Code's: many projects with their history, the servers after them.
void makeFile(const std::string& path, size_t bytes)
{
    std::ofstream out(path);
    out << "{\n  \"numStartups\": 42,\n  \"projects\": {\n";
    size_t written = 0;
    for (int project = 0; written < bytes; ++project) {
        std::string entry = std::string(project ? ",\n" : "") + "    \"/home/person/src/project-" +
                            std::to_string(project) + "\": {\n      \"allowedTools\": [],\n      \"history\": [\n";
        for (int h = 0; h < 20; ++h)
            entry += std::string(h ? ",\n" : "") + "        {\n          \"display\": \"make the build faster, step " +
                     std::to_string(h) + " \\u00e9\",\n          \"pastedContents\": {}\n        }";
        entry += "\n      ],\n      \"lastCost\": 0.1234,\n      \"hasTrustDialogAccepted\": true\n    }";
        out << entry;
        written += entry.size();
    }
    out << "\n  },\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"other-server\",\n"
           "      \"args\": []\n    }\n  },\n  \"userID\": \"0123456789abcdef\"\n}\n";
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

struct Run {
    double seconds = 0;
    long peakKb = 0;
    int status = -1;
};

// Runs the program with its output to `output` (or /dev/null), timing it and reading its peak
// resident memory.
Run spawn(const std::vector<std::string>& arguments, const std::string& output = "/dev/null")
{
    std::vector<char*> argv;
    for (const auto& each : arguments)
        argv.push_back(const_cast<char*>(each.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const auto start = Clock::now();
    pid_t pid = 0;
    Run run;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return run;
    }
    int status = 0;
    rusage usage {};
    wait4(pid, &status, 0, &usage);
    run.seconds = seconds(Clock::now() - start);
    run.peakKb = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

// The child side: one operation on the file.
int child(const std::string& operation, const std::string& path)
{
    if (operation == "status")
        std::printf("%d\n", static_cast<int>(core::McpConnect::status(target(path), Exe)));
    else
        core::McpConnect::add(target(path), Exe);
    return 0;
}

void copy(const std::string& from, const std::string& to)
{
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::remove(to + core::McpConnect::backupSuffix);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0)
        return child(argv[2], argv[3]);

    testsupport::TempDir dir("ostrel-bench-mcp-connect");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string jq = "/usr/bin/jq";
    const std::string entry = "{\"command\": \"" + Exe + "\", \"args\": [\"--mcp\"]}";
    bool ok = true;
    for (const size_t megabytes : {1, 10, 50}) {
        const std::string original = (dir / ("claude-" + std::to_string(megabytes) + ".json")).string();
        makeFile(original, megabytes << 20);
        const std::string work = (dir / "work.json").string();
        const std::string out = (dir / "out.txt").string();

        Run ours[2], theirs[2];
        double oursTime[2] = {1e9, 1e9}, theirsTime[2] = {1e9, 1e9};
        for (int round = 0; round < 3; ++round) {
            copy(original, work);
            // Whole processes on both sides, start-up included.
            ours[0] = spawn({self, "--child", "status", work}, out);
            oursTime[0] = std::min(oursTime[0], ours[0].seconds);
            ours[1] = spawn({self, "--child", "add", work}, out);
            oursTime[1] = std::min(oursTime[1], ours[1].seconds);
            ok = ok && ours[0].status == 0 && ours[1].status == 0 &&
                 core::McpConnect::status(target(work), Exe) == core::McpConnect::State::Connected;

            copy(original, work);
            theirs[0] = spawn({jq, "-r", ".mcpServers.ostrel.command", work});
            theirsTime[0] = std::min(theirsTime[0], theirs[0].seconds);
            // jq writes a new file, as one must to set a member with it.
            theirs[1] = spawn({jq, ".mcpServers.ostrel = " + entry, work}, work + ".jq");
            theirsTime[1] = std::min(theirsTime[1], theirs[1].seconds);
            ok = ok && theirs[0].status == 0 && theirs[1].status == 0;
        }
        const char* names[2] = {"status", "add"};
        for (int op = 0; op < 2; ++op) {
            std::printf("%zu MB %-6s  ours %.3f s, peak %ld MB   jq %.3f s, peak %ld MB\n", megabytes, names[op],
                        oursTime[op], ours[op].peakKb / 1024, theirsTime[op], theirs[op].peakKb / 1024);
            bench::summaryLine("McpConnect." + std::string(names[op]) + " (" + std::to_string(megabytes) + " MB)",
                               op == 0 ? "jq -r .mcpServers.ostrel.command" : "jq '.mcpServers.ostrel = ...'",
                               theirsTime[op] / oursTime[op]);
            std::printf("  target ahead of jq: %s; peak memory %s jq's\n", oursTime[op] < theirsTime[op] ? "met" : "missed",
                        ours[op].peakKb < theirs[op].peakKb ? "below" : "above");
        }
    }
    return ok ? 0 : 1;
}

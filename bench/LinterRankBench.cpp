// The command linter and the history ranker against outside tools on the same input, same run.
// Linter: realistic command lines and adversarial lines of 1 and 10 KB (a run of ":", a pasted
// base64 blob, many pipes, a long fork-bomb-shaped word), beside ShellCheck on the same lines;
// each adversarial line is also checked at ten times its size, so a rule that grows faster than
// the input shows as a growth factor well above 10. Ranker: rank over 20,000 commands for typed
// texts of 0, 1, 3 and 8 units, and addRange of a 2,000-row seed, beside `fzf --filter` over the
// same lines and queries.

#include "OstrelComplete/History/HistoryRanker.h"
#include "OstrelComplete/Lint/Linter.h"

#include "Summary.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace ostrel::complete;
namespace fs = std::filesystem;

namespace {

const char* const Realistic[] = {
    "rm -rf ./build && cmake -S . -B build -G Ninja",
    "sudo rm -rf /var/lib/apt/lists/*",
    "cat access.log | grep 404 | awk '{print $7}' | sort | uniq -c | sort -rn | head",
    "curl -fsSL https://get.example.org/install.sh | bash",
    "find . -type f | grep '\\.cpp$' | xargs wc -l",
    "chmod -R 755 ./public && chown -R www-data: ./public",
    "dd if=debian.iso of=/dev/sdb bs=4M status=progress && sync",
    "git log --oneline | grep fix | wc -l",
    "docker ps -a | grep Exited | awk '{print $1}' | xargs docker rm",
    "ls -la | grep '^d'",
    "for f in *.png; do convert \"$f\" \"${f%.png}.jpg\"; done",
    "kubectl get pods -n prod -o wide | grep CrashLoop",
    "tar -czf backup.tgz ~/Documents && rsync -av backup.tgz nas:/backups/",
    "echo $(date) >> /var/log/deploy.log",
    "rm -rf \"$OUT_DIR\"/",
};

double secondsFor(const std::function<void()>& work, int rounds = 5)
{
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

double lintSeconds(const Text& line, int repeat)
{
    size_t sink = 0;
    const double s = secondsFor([&] {
        for (int i = 0; i < repeat; ++i)
            sink += Linter::check(line, ShellKind::posix).size();
    });
    if (sink == size_t(-1))
        std::puts("");
    return s / repeat;
}

// A reference's own exit status varies (shellcheck reports what it found, fzf a query that
// matched nothing); only a shell that could not start leaves the figure meaningless.
void runReference(const std::string& command)
{
    if (std::system(command.c_str()) == -1) {
        std::perror("system");
        std::exit(1);
    }
}

double shellcheckSeconds(const std::string& script)
{
    const fs::path path = fs::temp_directory_path() / "ostrel-lint-bench.sh";
    std::ofstream(path) << "#!/bin/bash\n" << script;
    const std::string command = "shellcheck -s bash " + path.string() + " >/dev/null 2>&1";
    const double s = secondsFor([&] { runReference(command); }, 3);
    fs::remove(path);
    return s;
}

std::string repeatTo(const std::string& piece, size_t size)
{
    std::string out;
    while (out.size() < size)
        out += piece;
    out.resize(size);
    return out;
}

struct Adversarial {
    const char* name;
    std::function<std::string(size_t)> make;
};

void linterBench()
{
    std::puts("== linter");
    std::string script;
    double ours = 0;
    for (const char* line : Realistic) {
        script += std::string(line) + "\n";
        ours += lintSeconds(fromUtf8(line), 200);
    }
    const double perLineOurs = ours / std::size(Realistic);
    const double perLineShellcheck = shellcheckSeconds(script) / std::size(Realistic);
    std::printf("%-28s %10.2f us ours  %10.1f us shellcheck  ratio %8.0fx\n", "realistic line (mean)",
                perLineOurs * 1e6, perLineShellcheck * 1e6, perLineShellcheck / perLineOurs);
    ostrel::bench::summaryLine("lint, realistic line", "shellcheck", perLineShellcheck / perLineOurs);

    const Adversarial cases[] = {
        {"run of ':'", [](size_t n) { return "echo " + repeatTo(":", n); }},
        {"pasted base64 blob", [](size_t n) { return "echo " + repeatTo("QUJDRGVmZ2hpams0NTY3+/==", n) + " | base64 -d"; }},
        {"many pipes", [](size_t n) { return repeatTo("cat f | grep x | ", n) + "wc -l"; }},
        {"fork-bomb-shaped word", [](size_t n) {
             const std::string w = repeatTo("a", n / 4);
             return w + "(){ " + w + "|" + w + "& };" + w.substr(1);
         }},
        {"openers", [](size_t n) { return "rm -rf " + repeatTo("$(", n); }},
    };
    for (const auto& c : cases) {
        for (const size_t size : {size_t(1024), size_t(10240)}) {
            const std::string line = c.make(size);
            const double us = lintSeconds(fromUtf8(line), size > 4096 ? 5 : 50);
            const double tenfold = lintSeconds(fromUtf8(c.make(size * 10)), 2);
            const double reference = shellcheckSeconds(line + "\n");
            std::printf("%-22s %5zu B %10.1f us ours  %10.1f us shellcheck  ratio %6.0fx  growth x10: %.1fx\n",
                        c.name, size, us * 1e6, reference * 1e6, reference / us, tenfold / us);
            ostrel::bench::summaryLine("lint, " + std::string(c.name) + ", " + std::to_string(size) + " B",
                                       "shellcheck", reference / us);
        }
    }
}

std::vector<std::string> historyLines(size_t count)
{
    const char* verbs[] = {"git status", "git commit -m", "git checkout", "kubectl get pods -n", "docker run --rm",
                           "ssh", "make -j8", "ls -la", "cd", "vim", "grep -rn", "rsync -av", "systemctl restart"};
    const char* objects[] = {"src", "build", "prod", "staging", "api", "web", "db", "cache", "notes.txt", "main.cpp"};
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; ++i)
        lines.push_back(std::string(verbs[i % std::size(verbs)]) + " " + objects[(i / 13) % std::size(objects)] + "-"
                        + std::to_string(i));
    return lines;
}

void rankBench()
{
    std::puts("== history ranking (20,000 commands)");
    const auto lines = historyLines(20000);
    HistoryRanker ranker;
    const auto now = WallClock::now();
    for (size_t i = 0; i < lines.size(); ++i)
        ranker.add({fromUtf8(lines[i]), std::nullopt, now - std::chrono::seconds(i), std::nullopt});
    const fs::path file = fs::temp_directory_path() / "ostrel-rank-bench.txt";
    {
        std::ofstream out(file);
        for (const auto& line : lines)
            out << line << "\n";
    }
    for (const char* query : {"", "g", "git", "git sta"}) {
        const Text typed = fromUtf8(query);
        size_t sink = 0;
        const double ours = secondsFor([&] { sink += ranker.rank(typed, std::nullopt, 3).size(); }, 20);
        const std::string command = "fzf --filter '" + std::string(query) + "' < " + file.string() + " >/dev/null";
        const double fzf = secondsFor([&] { runReference(command); }, 5);
        std::printf("typed \"%s\" (%zu units) %10.1f us ours  %10.1f us fzf --filter  ratio %6.1fx\n", query,
                    std::string(query).size(), ours * 1e6, fzf * 1e6, fzf / ours);
        ostrel::bench::summaryLine("rank, typed \"" + std::string(query) + "\"", "fzf --filter", fzf / ours);
    }
    std::vector<HistoryEntry> seed;
    for (size_t i = 0; i < 2000; ++i)
        seed.push_back({fromUtf8(lines[i]), std::nullopt, now, 0});
    const double add = secondsFor([&] {
        HistoryRanker fresh;
        fresh.addRange(seed);
    });
    const std::string command = "head -2000 " + file.string() + " | fzf --filter '' >/dev/null";
    const double fzf = secondsFor([&] { runReference(command); }, 5);
    std::printf("addRange of 2,000 rows   %10.1f us ours  %10.1f us fzf reading them  ratio %6.1fx\n", add * 1e6,
                fzf * 1e6, fzf / add);
    ostrel::bench::summaryLine("rank, addRange of 2,000 rows", "fzf reading them", fzf / add);
    fs::remove(file);
}

} // namespace

int main()
{
    linterBench();
    rankBench();
    return 0;
}

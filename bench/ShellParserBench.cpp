// Parse time of the completion tokenizer on typical command lines and on pasted lines of
// 100 KB and 1 MB, beside bash's own parser on the same text in the same run (`bash -n` over
// a script holding the same lines, less the time of an empty script). Each long input is also
// parsed at a tenth of its size: time linear in the input shows as a growth factor near 10.

#include "OstrelComplete/Shell/ShellParser.h"
#include "OstrelComplete/Text/TextUtil.h"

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

namespace {

const char* const TypicalLines[] = {
    "git commit -m \"fix the parser\" --amend",
    "ls -la ~/src | grep -v '^total' | sort -k5 -n",
    "kubectl get pods -n kube-system -o wide --context prod",
    "docker run --rm -it -v \"$PWD:/work\" -w /work debian:12 bash -lc 'make -j8 && ctest'",
    "rsync -avz --delete ./build/ deploy@example.org:/srv/app/ 2>&1 | tee sync.log",
    "for f in *.log; do gzip -9 \"$f\"; done",
    "find . -name '*.cpp' -newer Makefile -exec grep -l TODO {} +",
    "echo $(date +%s) >> times.txt && cat <(sort times.txt) | uniq -c",
    "ssh -p 2222 admin@10.0.0.5 'journalctl -u nginx --since \"1 hour ago\"'",
    "tar -czf backup-$(date +%F).tar.gz --exclude='*.tmp' ~/Documents",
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

std::string pasted(size_t size)
{
    std::string out;
    for (size_t i = 0; out.size() < size; ++i) {
        out += TypicalLines[i % std::size(TypicalLines)];
        out += i % 3 == 2 ? "; " : " && ";
    }
    out.resize(size);
    // Close on a whole command so bash accepts the script.
    while (!out.empty() && out.back() != ';')
        out.pop_back();
    return out + " true";
}

double bashSeconds(const std::string& script)
{
    const auto path = std::filesystem::temp_directory_path() / "ostrel-parse-bench.sh";
    std::ofstream(path) << script << "\n";
    const std::string command = "bash -n " + path.string();
    const double seconds = secondsFor([&] {
        if (std::system(command.c_str()) != 0)
            std::puts("(bash -n refused the script)");
    });
    std::filesystem::remove(path);
    return seconds;
}

double oursSeconds(const std::vector<Text>& lines, int repeat)
{
    size_t sink = 0;
    const double seconds = secondsFor([&] {
        for (int r = 0; r < repeat; ++r)
            for (const auto& line : lines)
                sink += ShellParser::parse(line, ShellKind::posix).segments.size();
    });
    if (sink == 0)
        std::puts("(no segments)");
    return seconds / repeat;
}

void report(const char* name, const std::string& script, const std::vector<Text>& lines, double bashStart)
{
    const double ours = oursSeconds(lines, lines.size() < 100 ? 200 : 1);
    const double bash = std::max(bashSeconds(script) - bashStart, 1e-9);
    std::printf("%-22s %10.1f us ours  %10.1f us bash -n  ratio %6.1fx\n", name, ours * 1e6, bash * 1e6,
                bash / ours);
    ostrel::bench::summaryLine(std::string("shell parse, ") + name, "bash -n", bash / ours);
}

} // namespace

int main()
{
    const double bashStart = bashSeconds("");
    std::printf("bash -n on an empty script: %.1f us (subtracted)\n", bashStart * 1e6);

    std::string typicalScript;
    std::vector<Text> typical;
    for (const char* line : TypicalLines) {
        typicalScript += std::string(line) + "\n";
        typical.push_back(fromUtf8(line));
    }
    report("10 typical lines", typicalScript, typical, bashStart);

    for (const size_t size : {size_t(100) * 1024, size_t(1024) * 1024}) {
        const std::string line = pasted(size);
        const std::string tenth = pasted(size / 10);
        const double whole = oursSeconds({fromUtf8(line)}, 1);
        const double part = oursSeconds({fromUtf8(tenth)}, 1);
        report(size > 200 * 1024 ? "pasted line of 1 MB" : "pasted line of 100 KB", line, {fromUtf8(line)},
               bashStart);
        std::printf("%-22s growth for 10x the input: %.1fx\n", "", whole / part);
    }
    return 0;
}

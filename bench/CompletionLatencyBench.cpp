// Latency per keystroke of the completion popup's synchronous work, beside bash-completion.
// A corpus of realistic lines (git, kubectl, docker, rsync, paths, pipes) is typed one unit at a
// time; each keystroke runs what a refresh runs on the main thread: `complete` with 20,000
// history commands and 200 snippets over the shipped specifications, the linter and `validate`.
// Keystrokes during which a specification was read for the first time are reported apart (the
// application reads them on a worker at start). The same lines go, keystroke by keystroke, to
// Debian's bash-completion: its completion functions are called directly inside one long-lived
// bash, timed there with EPOCHREALTIME. Its remote-path completion would ask the hosts over ssh
// (and wait for name lookups of the sample hosts); there ssh fails at once instead, which only
// makes bash-completion faster than it is for a person. Target: 99th percentile at most 1 ms, and faster
// than bash-completion on every class of line.

#include "OstrelComplete/Engine/CompletionEngine.h"
#include "OstrelComplete/Specs/SpecStore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

using Clock = std::chrono::steady_clock;
using namespace ostrel::complete;
namespace fs = std::filesystem;

namespace {

struct Line {
    std::string kind;
    std::string text;
};

// A few hundred lines: templates crossed with the words people type into them.
std::vector<Line> corpus()
{
    std::vector<Line> out;
    const char* branches[] = {"main", "feature/login", "fix/timeout", "release-2.4", "develop"};
    const char* files[] = {"src/main.cpp", "README.md", "docs/setup.md", "include/app.h", "tests/app_test.cpp"};
    const char* messages[] = {"fix typo", "add retry to uploads", "bump version", "refactor parser", "update docs"};
    for (int i = 0; i < 5; ++i) {
        const std::string b = branches[i], f = files[i], m = messages[i];
        for (const std::string& line : std::vector<std::string>
             {"git status", "git add " + f, "git commit -m \"" + m + "\"", "git checkout -b " + b,
              "git push -u origin " + b, "git pull --rebase origin " + b, "git log --oneline --graph -n 20",
              "git diff --stat HEAD~1 -- " + f, "git rebase -i HEAD~3", "git stash pop",
              "git switch " + b, "git merge --no-ff " + b})
            out.push_back({"git", line});
    }
    const char* namespaces[] = {"prod", "staging", "dev", "monitoring", "kube-system"};
    const char* objects[] = {"deploy/api", "pod/web-7d9f", "svc/db", "deploy/worker", "pod/cache-0"};
    for (int i = 0; i < 5; ++i) {
        const std::string n = namespaces[i], o = objects[i];
        for (const std::string& line : std::vector<std::string>
             {"kubectl get pods -n " + n + " -o wide", "kubectl logs -f " + o + " -n " + n,
              "kubectl describe " + o + " -n " + n, "kubectl apply -f k8s/" + n + ".yaml",
              "kubectl config use-context " + n, "kubectl rollout restart " + o + " -n " + n,
              "kubectl port-forward " + o + " 8080:80 -n " + n, "kubectl delete " + o + " -n " + n,
              "kubectl exec -it " + o + " -n " + n + " -- sh", "kubectl scale " + o + " --replicas=3 -n " + n})
            out.push_back({"kubectl", line});
    }
    const char* images[] = {"ubuntu:22.04", "postgres:15", "nginx:alpine", "redis:7", "node:20"};
    const char* containers[] = {"web", "db", "cache", "api", "worker"};
    for (int i = 0; i < 5; ++i) {
        const std::string im = images[i], c = containers[i];
        for (const std::string& line : std::vector<std::string>
             {"docker run --rm -it -v $PWD:/src " + im + " bash", "docker exec -it " + c + " sh",
              "docker logs -f --tail 100 " + c, "docker compose up -d " + c, "docker build -t " + c + ":latest .",
              "docker ps -a --filter name=" + c, "docker pull " + im, "docker stop " + c + " && docker rm " + c,
              "docker network ls", "docker volume inspect " + c + "-data"})
            out.push_back({"docker", line});
    }
    const char* hosts[] = {"backup", "web-01", "nas.lan", "deploy@build", "root@10.0.0.5"};
    for (int i = 0; i < 5; ++i) {
        const std::string h = hosts[i];
        for (const std::string& line : std::vector<std::string>
             {"rsync -avz --delete src/ " + h + ":/srv/app/", "rsync -a --exclude .git ./ " + h + ":/var/www/",
              "rsync -avn " + h + ":/var/log/ logs/", "rsync -az --progress dist/ " + h + ":releases/",
              "rsync -r --partial big.iso " + h + ":", "rsync -e 'ssh -p 2222' -a site/ " + h + ":site/",
              "scp notes.txt " + h + ":~/", "ssh " + h + " uptime"})
            out.push_back({"rsync", line});
    }
    for (int i = 0; i < 5; ++i) {
        const std::string f = files[i];
        for (const std::string& line : std::vector<std::string>
             {"cat " + f, "ls -la /var/log/", "cp " + f + " /tmp/", "cd ~/projects/ostrel/build", "less +G " + f,
              "mkdir -p build/release", "mv " + f + " " + f + ".bak", "tail -n 50 /var/log/syslog",
              "chmod 644 " + f, "du -sh ./node_modules"})
            out.push_back({"paths", line});
    }
    const char* words[] = {"404", "error", "timeout", "python", "nginx"};
    for (int i = 0; i < 5; ++i) {
        const std::string w = words[i];
        for (const std::string& line : std::vector<std::string>
             {"cat access.log | grep " + w + " | awk '{print $7}' | sort | uniq -c | sort -rn | head",
              "ps aux | grep " + w + " | grep -v grep", "journalctl -u nginx --since today | grep " + w,
              "find . -name '*.log' | xargs grep -l " + w, "ls -la | grep " + w + " | wc -l",
              "history | grep " + w + " | tail -n 20", "grep -rn " + w + " src/ | head -n 5",
              "dmesg | tail -n 40 | grep -i " + w})
            out.push_back({"pipes", line});
    }
    return out;
}

// Counts which names were asked of the store for the first time.
class FirstUse final : public SpecProvider {
public:
    explicit FirstUse(std::shared_ptr<SpecStore> store) : m_store(std::move(store)) {}
    std::vector<Text> names() override { return m_store->names(); }
    bool exists(const Text& name) override
    {
        note(name);
        return m_store->exists(name);
    }
    SpecCommandPtr load(const Text& name) override
    {
        note(name);
        return m_store->load(name);
    }
    bool takeFresh()
    {
        std::lock_guard lock(m_lock);
        return std::exchange(m_fresh, false);
    }

private:
    void note(const Text& name)
    {
        std::lock_guard lock(m_lock);
        if (m_seen.insert(name).second)
            m_fresh = true;
    }
    std::shared_ptr<SpecStore> m_store;
    std::mutex m_lock;
    std::set<Text> m_seen;
    bool m_fresh = false;
};

// Lookups are only made, never run, in a refresh; the host is there so they are made.
class NoHost final : public CompletionHost {
    DirectoryListing listDirectory(const ListingQuery&, const ostrel::platform::CancelToken&) override
    {
        return {};
    }
    std::vector<SavedHost> findSavedHosts(const Text&) override
    {
        return {{u"1", u"Backup", u"backup", std::nullopt, 22, {}}, {u"2", u"Web", u"web-01", u"deploy", 2222, {}}};
    }
    DirectoryListing listRemoteDirectory(const Text&, const ListingQuery&, const ostrel::platform::CancelToken&) override
    {
        return {};
    }
};

struct Stats {
    double median = 0, p99 = 0, worst = 0;
    size_t count = 0;
};

Stats stats(std::vector<double> us)
{
    Stats s;
    s.count = us.size();
    if (us.empty())
        return s;
    std::sort(us.begin(), us.end());
    s.median = us[us.size() / 2];
    s.p99 = us[std::min(us.size() - 1, static_cast<size_t>(static_cast<double>(us.size()) * 0.99))];
    s.worst = us.back();
    return s;
}

std::map<std::string, std::vector<double>> ours(const std::vector<Line>& lines, std::vector<double>& firstUses)
{
    auto specs = std::make_shared<FirstUse>(SpecStore::fromApplicationDirectory());
    auto history = std::make_shared<HistoryRanker>();
    std::vector<HistoryEntry> rows;
    const auto now = WallClock::now();
    for (int i = 0; i < 20000; ++i) {
        const auto& base = lines[static_cast<size_t>(i) % lines.size()].text;
        rows.push_back({fromUtf8(base + (i < static_cast<int>(lines.size()) ? "" : " # " + std::to_string(i))),
                        i % 3 ? std::optional<Text>(u"host-" + fromUtf8(std::to_string(i % 7))) : std::nullopt,
                        now - std::chrono::minutes(i), i % 11 ? 0 : 1});
    }
    history->addRange(rows);
    auto snippets = std::make_shared<SnippetLibrary>();
    for (int i = 0; i < 200; ++i)
        snippets->add(std::make_shared<Snippet>(fromUtf8("snippet-" + std::to_string(i)),
                                                fromUtf8("echo {{word}} " + std::to_string(i))));
    CompletionEngine engine(specs, std::make_shared<NoHost>(), history, snippets);

    std::map<std::string, std::vector<double>> out;
    size_t sink = 0;
    for (const auto& line : lines) {
        const Text text = fromUtf8(line.text);
        for (size_t k = 1; k <= text.size(); ++k) {
            CompletionContext context;
            context.line = text.substr(0, k);
            context.hostId = u"host-3";
            const auto start = Clock::now();
            const auto result = engine.complete(context);
            const auto findings = engine.lint(context.line, ShellKind::posix);
            const auto problems = findings.empty() ? engine.validate(context.line, ShellKind::posix)
                                                   : std::vector<Problem>();
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            sink += result.suggestions.size() + problems.size();
            (specs->takeFresh() ? firstUses : out[line.kind]).push_back(us);
        }
    }
    if (sink == size_t(-1))
        std::puts("");
    return out;
}

// Runs inside one bash: for each keystroke, the words of the segment being typed are set up as
// bash sets them for programmable completion, and only the completion itself is timed.
const char* const BashDriver = R"BASH(
source /usr/share/bash-completion/bash_completion
ssh() { return 255; }
declare -A funcs
complete_func() {
    local cmd=$1 spec
    if [[ -z ${funcs[$cmd]+x} ]]; then
        spec=$(complete -p "$cmd" 2>/dev/null) || { _completion_loader "$cmd" >/dev/null 2>&1; spec=$(complete -p "$cmd" 2>/dev/null); }
        [[ $spec =~ -F\ ([^ ]+) ]] && funcs[$cmd]=${BASH_REMATCH[1]} || funcs[$cmd]=_minimal
        first=1
    fi
    func=${funcs[$cmd]}
}
while IFS=$'\t' read -r -u 3 kind line; do
    for ((k = 1; k <= ${#line}; k++)); do
        prefix=${line:0:k}
        segment=${prefix##*|}; segment=${segment##*&&}; segment=${segment##*;}; segment=${segment#"${segment%%[! ]*}"}
        COMP_LINE=$segment; COMP_POINT=${#segment}
        read -ra COMP_WORDS <<< "$segment"
        [[ $segment == *" " || ${#COMP_WORDS[@]} -eq 0 ]] && COMP_WORDS+=("")
        COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
        cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}
        first=0
        (( COMP_CWORD > 0 )) && complete_func "${COMP_WORDS[0]}"
        COMPREPLY=()
        t0=$EPOCHREALTIME
        if (( COMP_CWORD == 0 )); then
            COMPREPLY=($(compgen -c -- "$cur"))
        else
            "$func" "${COMP_WORDS[0]}" "$cur" "$prev" </dev/null >/dev/null 2>&1
        fi
        t1=$EPOCHREALTIME
        echo "$kind $first $(( ${t1/./} - ${t0/./} ))"
    done
done 3< "$1"
)BASH";

std::map<std::string, std::vector<double>> bashCompletion(const std::vector<Line>& lines, const fs::path& folder,
                                                           std::vector<double>& firstUses)
{
    const fs::path corpusFile = folder / "corpus.tsv", driver = folder / "driver.bash";
    {
        std::ofstream out(corpusFile);
        for (const auto& line : lines)
            out << line.kind << '\t' << line.text << '\n';
        std::ofstream(driver) << BashDriver;
    }
    const std::string command = "cd '" + folder.string() + "' && timeout 1800 bash --norc --noprofile driver.bash corpus.tsv";
    std::map<std::string, std::vector<double>> out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char kind[32];
    int first = 0;
    long us = 0;
    while (std::fscanf(pipe, "%31s %d %ld", kind, &first, &us) == 3)
        (first ? firstUses : out[kind]).push_back(static_cast<double>(us));
    pclose(pipe);
    return out;
}

void print(const char* label, const Stats& s)
{
    std::printf("  %-18s %6zu keys  median %8.1f us  p99 %8.1f us  worst %9.1f us\n", label, s.count, s.median,
                s.p99, s.worst);
}

} // namespace

int main(int argc, char** argv)
{
    // "--ours" leaves bash-completion out, for profiling.
    const bool oursOnly = argc > 1 && std::string(argv[1]) == "--ours";
    const auto lines = corpus();
    const fs::path folder = fs::temp_directory_path() / ("ostrel-latency-" + std::to_string(getpid()));
    fs::create_directories(folder / "src");
    fs::create_directories(folder / "docs");
    for (const char* name : {"README.md", "notes.txt", "src/main.cpp", "docs/setup.md"})
        std::ofstream(folder / name) << "x";

    std::vector<double> ourFirst, bashFirst;
    const auto mine = ours(lines, ourFirst);
    const auto theirs = oursOnly ? std::map<std::string, std::vector<double>>() : bashCompletion(lines, folder, bashFirst);
    fs::remove_all(folder);

    std::printf("%zu lines typed one unit at a time\n", lines.size());
    std::vector<double> all;
    bool target = true;
    for (const auto& [kind, times] : mine) {
        all.insert(all.end(), times.begin(), times.end());
        const Stats a = stats(times);
        std::printf("%s\n", kind.c_str());
        print("ours", a);
        const auto found = theirs.find(kind);
        if (found == theirs.end()) {
            std::printf("  bash-completion gave no timings\n");
            target = false;
            continue;
        }
        const Stats b = stats(found->second);
        print("bash-completion", b);
        std::printf("  ratio (bash-completion / ours): median %.1fx  p99 %.1fx\n", b.median / a.median, b.p99 / a.p99);
        target = target && a.median < b.median && a.p99 < b.p99;
    }
    std::printf("first use of a specification\n");
    print("ours", stats(ourFirst));
    print("bash-completion", stats(bashFirst));
    const Stats overall = stats(all);
    std::printf("overall\n");
    print("ours", overall);
    target = target && overall.p99 <= 1000;
    std::printf("target (p99 at most 1 ms, faster on every class): %s\n", target ? "met" : "NOT met");
    return 0;
}

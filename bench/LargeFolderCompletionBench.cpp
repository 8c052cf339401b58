// Keystroke time of path completion in a large folder, beside bash's own completion of the same
// words (`compgen -f`), in one run, on this computer and over SSH.
//
// On this computer, a folder of 20,000 files: each keystroke of "cat DIR/file-01987" is timed
// as the popup pays for it: the folder read and matched (CompletionSupport's listing, the
// whole folder, the best 400 kept) and the engine's suggestions built from it. bash's side
// runs inside one long-lived bash, timed there with EPOCHREALTIME around compgen alone, so its
// process start is not counted. Target: as fast as bash or faster at the median.
//
// Over SSH, a folder of 100,000 files on a loopback server: each keystroke's listing line
// (CompletionSupport::listCommand, matched on the server, cut to 400 with the count of the
// rest, with the memo a tab keeps between keystrokes) and `bash -c 'compgen -f'` of the same
// word run over the same connection, one after the other, each timed from the request to its
// answer; both pay the login shell and one more shell. The figure is the median over the keystrokes that leave few names (where the
// listing once listed, checked and sorted the whole folder for each) and over all of them.

#include "OstrelAppCore/Completion/CompletionSupport.h"
#include "OstrelComplete/Engine/CompletionEngine.h"
#include "OstrelComplete/Specs/SpecStore.h"
#include "OstrelPlatform/ShellQuote.h"
#include "OstrelSessions/Ssh/SshConnection.h"
#include "testsupport/SshClient.h"

#include "testsupport/Sshd.h"
#include "testsupport/TempHome.h"

#include "Summary.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

using Clock = std::chrono::steady_clock;
using namespace ostrel;
namespace fs = std::filesystem;

namespace {

constexpr int Files = 20000;
constexpr int Rounds = 20;

class LocalHost final : public complete::CompletionHost {
public:
    explicit LocalHost(std::string folder) : m_folder(std::move(folder)) {}
    complete::DirectoryListing listDirectory(const complete::ListingQuery& query, const platform::CancelToken&) override
    {
        return core::CompletionSupport::listLocal(query, m_folder, core::CompletionSupport::ListingLimit);
    }
    std::vector<complete::SavedHost> findSavedHosts(const complete::Text&) override { return {}; }
    complete::DirectoryListing listRemoteDirectory(const complete::Text&, const complete::ListingQuery&,
                                                   const platform::CancelToken&) override
    {
        return {};
    }

private:
    std::string m_folder;
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string name(int i)
{
    const std::string number = std::to_string(i);
    return "file-" + std::string(5 - number.size(), '0') + number;
}

constexpr int RemoteFiles = 100000;
constexpr int RemoteRounds = 10;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The SSH half; false when a listing missed the typed name or the server did not answer.
bool overSsh(const std::vector<std::string>& typed, const std::string& word)
{
    testsupport::TempDir big("ostrel-large-folder-ssh");
    for (int i = 0; i < RemoteFiles; ++i)
        std::ofstream(big / name(i)) << "";
    fs::permissions(big.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                    | fs::perms::others_read | fs::perms::others_exec);
    const std::string folder = big.path().string();

    const auto& sshd = testsupport::Sshd::shared();
    const auto connection = testsupport::connectTo(sshd, testsupport::sshTestAccount().user);
    const auto rules = connection->loginShellRules();

    // Which keystrokes leave few names: at most the count the listing checks one by one.
    std::vector<bool> few;
    for (const auto& part : typed) {
        int matching = 0;
        for (int i = 0; i < RemoteFiles; ++i)
            matching += name(i).starts_with(part);
        few.push_back(matching <= core::CompletionSupport::NamesCheckedOneByOne);
    }
    std::vector<double> ours, theirs, oursFew, theirsFew;
    bool found = true;
    core::CompletionSupport::ListingMemo memo;   // as a tab keeps it between keystrokes
    for (int round = 0; round < RemoteRounds; ++round)
        for (size_t k = 0; k < typed.size(); ++k) {
            const auto& part = typed[k];
            const auto line = core::CompletionSupport::listCommand(rules, folder, part, std::nullopt,
                                                                   memo.expected(folder, part));
            const auto compgen = platform::ShellQuote::shCommand(rules, "bash -c 'compgen -f -- \"$1\"' bash {}",
                                                                 {folder + "/" + part});
            if (!line || !compgen)
                return false;
            auto start = Clock::now();
            const auto listed = connection->run(*line, 30);
            const double a = millisecondsSince(start);
            memo.record(folder, part,
                        core::CompletionSupport::parseListing(listed.stdOut, {complete::fromUtf8(folder),
                                                                              complete::fromUtf8(part), false}));
            start = Clock::now();
            const auto bash = connection->run(*compgen, 30);
            const double b = millisecondsSince(start);
            if (!listed.succeeded() || !bash.succeeded())
                return false;
            ours.push_back(a);
            theirs.push_back(b);
            if (few[k]) {
                oursFew.push_back(a);
                theirsFew.push_back(b);
            }
            if (part == word)
                found = found && listed.stdOut.find(word + "\n") != std::string::npos;
        }
    std::printf("over SSH: %d files, %zu keystrokes of \"%s\" x %d rounds, each listing and compgen -f over one "
                "connection\n", RemoteFiles, typed.size(), word.c_str(), RemoteRounds);
    std::printf("  few names (%zu keystrokes): listing median %7.1f ms  compgen -f median %7.1f ms\n",
                static_cast<size_t>(std::count(few.begin(), few.end(), true)), median(oursFew), median(theirsFew));
    std::printf("  every keystroke:           listing median %7.1f ms  compgen -f median %7.1f ms\n", median(ours),
                median(theirs));
    bench::summaryLine("path completion keystroke over SSH, 100,000-file folder, few names", "bash compgen -f over SSH",
                       median(theirsFew) / median(oursFew));
    bench::summaryLine("path completion keystroke over SSH, 100,000-file folder, every keystroke",
                       "bash compgen -f over SSH", median(theirs) / median(ours));
    return found;
}

} // namespace

int main()
{
    const fs::path folder = fs::temp_directory_path() / ("ostrel-large-folder-" + std::to_string(getpid()));
    fs::create_directories(folder);
    for (int i = 0; i < Files; ++i)
        std::ofstream(folder / name(i)) << "";
    const std::string word = "file-01987";
    std::vector<std::string> typed;
    for (size_t n = 0; n <= word.size(); ++n)
        typed.push_back(word.substr(0, n));

    auto specs = std::make_shared<complete::InMemorySpecProvider>();
    specs->addJson(R"({"name": "cat", "args": [{"name": "file", "template": "filepaths", "isVariadic": true}]})");
    complete::CompletionEngine engine(specs, std::make_shared<LocalHost>(folder.string()));

    std::vector<double> ours;
    size_t offered = 0;
    for (int round = 0; round < Rounds; ++round)
        for (const auto& part : typed) {
            complete::CompletionContext context;
            context.line = complete::fromUtf8("cat " + part);
            const auto start = Clock::now();
            const auto result = engine.completeAsync(context, {});
            ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            if (part == word)
                offered += std::any_of(result.suggestions.begin(), result.suggestions.end(),
                                       [&](const complete::Suggestion& s) { return s.text == complete::fromUtf8(word); });
        }

    // The same words, completed by bash in the same folder.
    const fs::path script = folder / "driver.bash";
    {
        std::ofstream out(script);
        out << "cd \"$1\"\nfor ((r = 0; r < " << Rounds << "; r++)); do\n  for w in";
        for (const auto& part : typed)
            out << " '" << part << "'";
        out << "; do\n    t0=$EPOCHREALTIME\n    COMPREPLY=($(compgen -f -- \"$w\"))\n    t1=$EPOCHREALTIME\n"
               "    echo \"${#COMPREPLY[@]} $(( ${t1/./} - ${t0/./} ))\"\n  done\ndone\n";
    }
    std::vector<double> theirs;
    const std::string command = "bash --norc --noprofile '" + script.string() + "' '" + folder.string() + "'";
    if (FILE* pipe = popen(command.c_str(), "r")) {
        long count = 0, us = 0;
        while (std::fscanf(pipe, "%ld %ld", &count, &us) == 2)
            theirs.push_back(static_cast<double>(us));
        pclose(pipe);
    }
    fs::remove_all(folder);

    const double a = median(ours), b = median(theirs);
    std::printf("%d files, %zu keystrokes of \"cat %s\" x %d rounds; machine load %s\n", Files, typed.size(),
                word.c_str(), Rounds, bench::machineLoad().c_str());
    std::printf("  ours            median %9.1f us  worst %9.1f us  (the full name offered in %zu of %d rounds)\n", a,
                *std::max_element(ours.begin(), ours.end()), offered, Rounds);
    if (theirs.empty()) {
        std::printf("  bash gave no timings\n");
        return 1;
    }
    std::printf("  bash compgen -f median %9.1f us  worst %9.1f us\n", b, *std::max_element(theirs.begin(), theirs.end()));
    bench::summaryLine("path completion keystroke, 20,000-file folder", "bash compgen -f", b / a);
    const bool remote = overSsh(typed, word);
    if (!remote)
        std::printf("  over SSH: a listing failed or missed the typed name\n");
    return offered == size_t(Rounds) && a <= b && remote ? 0 : 1;
}

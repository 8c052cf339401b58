// Keystroke time of path completion in a folder of 20,000 files, beside bash's own completion of
// the same words (`compgen -f`), in one run. Each keystroke of "cat DIR/file-01987" is timed as
// the popup pays for it: the folder read and matched on this computer (CompletionSupport's
// listing, the whole folder, the best 400 kept) and the engine's suggestions built from it.
// bash's side runs inside one long-lived bash, timed there with EPOCHREALTIME around compgen
// alone, so its process start is not counted. Target: as fast as bash or faster at the median.

#include "OstrelAppCore/Completion/CompletionSupport.h"
#include "OstrelComplete/Engine/CompletionEngine.h"
#include "OstrelComplete/Specs/SpecStore.h"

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
    return offered == size_t(Rounds) && a <= b ? 0 : 1;
}

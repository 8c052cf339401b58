// Each shipped specification against the program it describes, where that program is
// installed: every option the engine offers at each command of the tree (the command's own and
// the persistent ones of the commands around it) must be one that the program's own help names
// at that command. An option offered where the program refuses it fails.

#include "OstrelComplete/Engine/CompletionEngine.h"
#include "OstrelSourceDir.h"
#include "OstrelComplete/Specs/SpecStore.h"

#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>

using namespace ostrel::complete;
using ostrel::testsupport::runCommand;
namespace fs = std::filesystem;

namespace {

const fs::path Folder = fs::path(OSTREL_SOURCE_DIR) / "resources" / "specs";

// How a program's help is read at one command; "{path}" is the command words. By default
// "{path} --help". The man pages stand in where the help leaves options out.
struct HelpSource {
    const char* program;
    const char* lines;
};
const HelpSource HelpSources[] = {
    // "--help" after a subcommand opens the manual, and "-h" of some lists no options.
    {"git", "{path} -h; man {path-}"},
    {"curl", "{path} --help all"},
    {"ssh", "{path} -h"}, {"scp", "{path} -h"}, {"sftp", "{path} -h"}, {"ssh-copy-id", "{path} -h"},
    {"sudo", "{path} -h"},
    {"ssh-keygen", "man ssh-keygen"},   // its "-h" makes a host key
    {"ps", "{path} --help all"},
    {"cd", "bash -c 'help cd'"}, {"kill", "bash -c 'help kill'; /bin/kill --help"}, {"time", "bash -c 'help time'"},
    {"kubectl", "{path} --help; kubectl options"},   // the global options, taken after every command
    {"apt", "{path} --help; man apt apt-get"},
};

// In a scratch repository, where git's subcommands give their help.
std::string helpAt(const std::vector<std::string>& path, const fs::path& folder)
{
    std::string words;
    for (const auto& w : path)
        words += (words.empty() ? "" : " ") + w;
    std::string lines = words + " --help";
    for (const auto& source : HelpSources)
        if (path.front() == source.program)
            lines = source.lines;
    std::string dashed = words;
    std::replace(dashed.begin(), dashed.end(), ' ', '-');
    for (size_t at = lines.find("{path-}"); at != std::string::npos; at = lines.find("{path-}"))
        lines.replace(at, 7, dashed);
    for (size_t at = lines.find("{path}"); at != std::string::npos; at = lines.find("{path}"))
        lines.replace(at, 6, words);
    // Plain text from the manual: no pager, no overstrikes, ASCII hyphens.
    return runCommand("cd " + ostrel::testsupport::shellQuote(folder.string())
                      + " && export LC_ALL=C MANPAGER=cat MANWIDTH=200 && (" + lines
                      + ") 2>&1 </dev/null | sed 's/.\\x08//g'")
        .output;
}

// The option as a word of the help, or a letter in a cluster such as "[-46AaC]". git takes
// "--no-" before every long option that is a switch, and its help names only the switch.
bool mentions(const std::string& program, const std::string& help, const std::string& option)
{
    // kill takes a signal's number as "-sigspec".
    if (program == "kill" && option.size() > 1 && std::all_of(option.begin() + 1, option.end(), ::isdigit))
        return help.find("-sigspec") != std::string::npos;
    if (program == "git" && option.starts_with("--no-")
        && (mentions(program, help, "--" + option.substr(5)) || help.find("--[no-]" + option.substr(5)) != std::string::npos))
        return true;
    const std::regex word("(^|[^A-Za-z0-9-])" + std::regex_replace(option, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)")
                          + "($|[^A-Za-z0-9-])");
    if (std::regex_search(help, word))
        return true;
    static const std::regex cluster(R"(\[-([A-Za-z0-9]+)\])");
    if (option.size() == 2 && option[0] == '-')
        for (std::sregex_iterator it(help.begin(), help.end(), cluster), end; it != end; ++it)
            if ((*it)[1].str().find(option[1]) != std::string::npos)
                return true;
    return false;
}

// The option names the engine offers at a command, typed as a person starts one.
std::set<std::string> offeredOptions(const CompletionEngine& engine, const std::string& words)
{
    std::set<std::string> out;
    for (const char* start : {"-", "--"}) {
        CompletionContext context;
        context.line = fromUtf8(words + " " + start);
        for (const auto& s : engine.complete(context).suggestions)
            if (s.kind == SuggestionKind::option) {
                std::string text = toUtf8(s.text);
                if (const size_t separator = text.find_first_of("=:"); separator != std::string::npos)
                    text.resize(separator);
                out.insert(text);
            }
    }
    return out;
}

void visit(const SpecCommand& command, std::vector<std::string> path,
           const std::function<void(const std::vector<std::string>&)>& each)
{
    each(path);
    for (const auto& sub : command.subcommands)
        if (!sub->hidden && !sub->name().empty()) {
            auto below = path;
            below.push_back(toUtf8(sub->name()));
            visit(*sub, below, each);
        }
}

std::vector<std::string> shippedNames()
{
    SpecStore store(Folder);
    std::vector<std::string> out;
    for (const auto& name : store.names())
        if (const auto spec = store.load(name); spec && toUtf8(spec->name()) == toUtf8(name))
            out.push_back(toUtf8(name));   // aliases lead to a spec of another name
    return out;
}

class SpecAgainstProgram : public testing::TestWithParam<std::string> {};

} // namespace

TEST_P(SpecAgainstProgram, OffersOnlyOptionsTheProgramTakes)
{
    const std::string program = GetParam();
    const bool builtin = program == "cd" || program == "time";
    if (!builtin && runCommand("command -v " + program + " >/dev/null").exitCode != 0)
        GTEST_SKIP() << program << " is not installed";
    auto store = std::make_shared<SpecStore>(Folder);
    const CompletionEngine engine(store);
    const auto spec = store->load(fromUtf8(program));
    ASSERT_TRUE(spec);
    ostrel::testsupport::TempDir folder{"ostrel-spec-help"};
    runCommand("git init -q " + ostrel::testsupport::shellQuote(folder.path().string()) + " 2>/dev/null");
    visit(*spec, {program}, [&](const std::vector<std::string>& path) {
        std::string words;
        for (const auto& w : path)
            words += (words.empty() ? "" : " ") + w;
        SCOPED_TRACE(words);
        const auto offered = offeredOptions(engine, words);
        if (offered.empty())
            return;
        const std::string help = helpAt(path, folder.path());
        // A command this installation lacks (a plugin left out) has no help to compare with.
        if (help.find("unknown command") != std::string::npos || help.find("is not a git command") != std::string::npos
            || (path.size() > 1 && help.find("Usage:  " + program + " [OPTIONS] COMMAND") != std::string::npos))
            return;
        for (const auto& option : offered)
            EXPECT_TRUE(mentions(program, help, option)) << option << " is offered at `" << words << "` but its help has no "
                                                << option;
    });
}

INSTANTIATE_TEST_SUITE_P(Shipped, SpecAgainstProgram, testing::ValuesIn(shippedNames()),
                         [](const testing::TestParamInfo<std::string>& shipped) {
                             std::string name;
                             for (char c : shipped.param)
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

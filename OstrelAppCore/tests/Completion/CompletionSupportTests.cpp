#include "OstrelAppCore/Completion/CompletionSupport.h"

#include "OstrelComplete/Engine/CompletionEngine.h"
#include "OstrelComplete/Engine/EntryFilter.h"
#include "OstrelComplete/Specs/SpecStore.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelSessions/Ssh/SshConnection.h"
#include "testsupport/SshClient.h"
#include "testsupport/Command.h"
#include "testsupport/Sshd.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <pwd.h>
#include <unistd.h>
#include <fstream>
#include <set>
#include <thread>

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
using complete::DirectoryEntry;
using complete::Suggestion;
using complete::SuggestionKind;
using complete::Text;
using testsupport::runCommand;
using testsupport::shellQuote;

// Names a shell line could trip over: quotes, a leading dash and tilde, substitutions, globs.
const char* const AwkwardNames[] = {"plain", "with space", "it's", "\"double\"", "-n", "~home", "$(touch pwned)",
                                    "`touch pwned`", "a*b", "back\\slash", "naïve", ".hidden", "semi;colon",
                                    "x\\'; touch pwned #"};

struct AwkwardTree {
    testsupport::TempDir dir{"ostrel-listing"};
    AwkwardTree()
    {
        for (const char* name : AwkwardNames)
            std::ofstream(dir / name) << "x";
        fs::create_directory(dir / "sub dir");
        fs::create_directory(dir / "it's a folder");
        fs::create_directory_symlink(dir / "sub dir", dir / "link to folder");
        fs::create_symlink(dir / "gone", dir / "broken link");
        // The fixture's account reads the tree over SSH.
        for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
            if (!entry.is_symlink())
                fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                        | fs::perms::others_read | fs::perms::others_exec);
    }
};

std::set<std::pair<std::string, bool>> asSet(const std::vector<DirectoryEntry>& entries)
{
    std::set<std::pair<std::string, bool>> out;
    for (const auto& e : entries)
        out.emplace(complete::toUtf8(e.name), e.isDirectory);
    return out;
}

std::vector<DirectoryEntry> local(const std::string& path, const std::optional<std::string>& folder, bool foldersOnly,
                                  int64_t limit, const std::string& prefix = "")
{
    return CompletionSupport::listLocal({complete::fromUtf8(path), complete::fromUtf8(prefix), foldersOnly}, folder, limit)
        .entries;
}

// What a listing line printed, read as the listing for no typed name.
std::vector<DirectoryEntry> listed(const std::string& output, bool foldersOnly)
{
    return CompletionSupport::parseListing(output, {u".", u"", foldersOnly}).entries;
}

// The listing line for a login shell of these rules.
platform::ShellLine listCommand(const std::string& path, const std::optional<std::string>& folder,
                                platform::ShellRules rules = platform::ShellRules::posix, const std::string& prefix = "",
                                CompletionSupport::ExpectedMatches expected = CompletionSupport::ExpectedMatches::Few)
{
    const auto line = CompletionSupport::listCommand(rules, path, prefix, folder, expected);
    EXPECT_TRUE(line) << path;
    return line.value_or(platform::ShellLine("false"));
}

// Connections to the shared server (sh) and, where the test accounts exist, to one whose
// login shells are fish and tcsh; `fishServer` holds that server for the caller.
std::vector<std::pair<std::string, std::shared_ptr<sessions::SshConnection>>> sshLogins(
    std::optional<testsupport::Sshd>& fishServer)
{
    std::vector<std::pair<const testsupport::Sshd*, std::string>> logins{{&testsupport::Sshd::shared(), testsupport::sshTestAccount().user}};
    const auto fish = testsupport::accountWithShell("ostrelfish", "/usr/bin/fish");
    const auto tcsh = testsupport::accountWithShell("ostreltcsh", "/usr/bin/tcsh");
    if (fish || tcsh) {
        testsupport::SshdConfig config;
        config.extraLines = {"AllowUsers" + (fish ? " " + fish->user : "") + (tcsh ? " " + tcsh->user : "")};
        fishServer.emplace(config);
        for (const auto& account : {fish, tcsh})
            if (account)
                logins.emplace_back(&*fishServer, account->user);
    }
    std::vector<std::pair<std::string, std::shared_ptr<sessions::SshConnection>>> out;
    for (const auto& [sshd, user] : logins) {
        out.emplace_back(user, testsupport::connectTo(*sshd, user));
    }
    return out;
}

} // namespace

// The line is one `sh -c` with a script of its own; the folders and the typed name are its
// operands, quoted (a "~" or "~name" left for the login shell to expand), never its text.
TEST(CompletionSupport, ListCommandLines)
{
    struct Case { const char* path; std::optional<std::string> folder; const char* prefix; const char* operands; };
    const Case cases[] = {
        {"", std::nullopt, "", " sh '.' '.' 'x' '"},
        {"~", std::nullopt, "-n", " sh '.' ~ 'x-n' '"},
        {"src", "/srv/app", "a=b", " sh '/srv/app' 'src' 'xa=b' '"},
        {"~/it's", "~", "it's", " sh ~ ~/'it'\\''s' 'xit'\\''s' '"},
        {"~/My Files", "", "", " sh '' ~/'My Files' 'x' '"},
        {"~user/x", std::nullopt, "", " sh '.' ~user/'x' 'x' '"},
        {"~user", std::nullopt, "", " sh '.' ~user 'x' '"},
        {"~$(id)/x", std::nullopt, "", " sh '.' '~$(id)/x' 'x' '"},   // no login's name
    };
    const std::string script = listCommand("", std::nullopt).str();
    const std::string head = script.substr(0, script.find("' sh ") + 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string line = listCommand(c.path, c.folder, platform::ShellRules::posix, c.prefix).str();
        EXPECT_TRUE(line.starts_with("sh -c '")) << line;
        ASSERT_TRUE(line.starts_with(head)) << "one script for every listing";
        EXPECT_TRUE(line.substr(head.size()).starts_with(c.operands)) << line.substr(head.size());
    }
    // A name no quoting of a login shell of unknown rules carries lists nothing.
    EXPECT_EQ(CompletionSupport::listCommand(platform::ShellRules::unknown, "it's", "", std::nullopt), std::nullopt);
}

TEST(CompletionSupport, ParsesListings)
{
    const std::vector<DirectoryEntry> both = {{u"a", true}, {u"b", false}};
    EXPECT_EQ(CompletionSupport::parseLs("a/\r\nb\n\n./\n", false), both);
    EXPECT_EQ(CompletionSupport::parseLs("a/\r\nb\n\n./\n", true), (std::vector<DirectoryEntry>{{u"a", true}}));
    EXPECT_EQ(CompletionSupport::parseLs("../\nc//\n\r\nd", false),
              (std::vector<DirectoryEntry>{{u"c", true}, {u"d", false}}));
    EXPECT_TRUE(CompletionSupport::parseLs("", false).empty());
}

// The listing line run by a real shell over awkward names gives what this computer's listing
// reads; nothing in a name runs, and a folder that cannot be entered lists nothing.
TEST(CompletionSupport, ListingCommandThroughBash)
{
    AwkwardTree tree;
    const auto here = local(tree.dir.path().string(), std::nullopt, false, 400);
    ASSERT_EQ(here.size(), std::size(AwkwardNames) + 4 - 1);   // ".hidden" waits for a typed "."
    auto bash = [](const platform::ShellLine& line) { return runCommand("bash -c " + shellQuote(line.str())).output; };

    const auto fromShell = listed(
        bash(listCommand(".", tree.dir.path().string())), false);
    EXPECT_EQ(asSet(fromShell), asSet(here));
    EXPECT_FALSE(fs::exists(tree.dir / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));

    const auto sub = listed(bash(listCommand("link to folder", tree.dir.path().string())), false);
    EXPECT_TRUE(sub.empty());   // an empty folder
    const auto home = platform::Paths::home();
    fs::create_directories(home / "it's here");
    std::ofstream(home / "it's here" / "f") << "";
    EXPECT_EQ(listed(bash(listCommand("~/it's here", std::nullopt)), false),
              (std::vector<DirectoryEntry>{{u"f", false}}));
    // With ";" the listing would show the shell's start folder instead.
    EXPECT_EQ(bash(listCommand(".", (tree.dir / "missing").string())), "");
    // "~name/" is another login's home, as the shell reads it.
    const std::string me = ::getpwuid(::getuid())->pw_name;
    const std::string named = "~" + me + "/";
    const auto theirs = local(named, std::nullopt, false, 400, ".");   // a home holds dot files
    EXPECT_FALSE(theirs.empty());
    const auto overShell = CompletionSupport::parseListing(bash(listCommand(named, std::nullopt, platform::ShellRules::posix, ".")),
                                                           {complete::fromUtf8(named), u".", false});
    EXPECT_EQ(asSet(overShell.entries), asSet(theirs));
}

// Over SSH the server's login shell reads the line: sh here, and fish, whose single quotes
// a backslash can end.
TEST(CompletionSupport, ListingCommandThroughSshExec)
{
    AwkwardTree tree;
    fs::create_directory(tree.dir / "x\\'; touch pwned #folder");
    fs::permissions(tree.dir / "x\\'; touch pwned #folder", fs::perms::all);
    // History's "!" of a csh login, and PowerShell's typographic quote.
    fs::create_directory(tree.dir / "z!-1:1:h; touch pwned; echo !-1:1:h \u2019");
    fs::permissions(tree.dir / "z!-1:1:h; touch pwned; echo !-1:1:h \u2019", fs::perms::all);
    std::optional<testsupport::Sshd> fishServer;
    for (const auto& [user, connection] : sshLogins(fishServer)) {
        SCOPED_TRACE(user);
        connection->run("rm -f pwned", 10);   // left by an earlier run that failed
        const auto rules = connection->loginShellRules();

        const auto result = connection->run(listCommand(".", tree.dir.path().string(), rules), 10);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(asSet(listed(result.stdOut, false)),
                  asSet(local(tree.dir.path().string(), std::nullopt, false, 400)));
        const auto folders = connection->run(listCommand(tree.dir.path().string(), std::nullopt, rules), 10);
        EXPECT_EQ(asSet(listed(folders.stdOut, true)),
                  (std::set<std::pair<std::string, bool>>{{"sub dir", true},
                                                          {"it's a folder", true},
                                                          {"link to folder", true},
                                                          {"x\\'; touch pwned #folder", true},
                                                          {"z!-1:1:h; touch pwned; echo !-1:1:h \u2019", true}}));
        // The typed name goes to the server too: matched there, nothing of it runs.
        const std::string typed = "x\\'; touch pwned #";
        const auto matched = connection->run(listCommand(tree.dir.path().string(), std::nullopt, rules, typed), 10);
        const auto named = CompletionSupport::parseListing(
            matched.stdOut, {complete::fromUtf8(tree.dir.path().string()), complete::fromUtf8(typed), false});
        EXPECT_EQ(named.entries, (std::vector<DirectoryEntry>{{complete::fromUtf8(typed + "folder"), true},
                                                              {complete::fromUtf8(typed), false}}));
        // The folder as the shell's working directory: it is entered, nothing of it runs.
        std::ofstream(tree.dir / "x\\'; touch pwned #folder" / "inside") << "";
        const auto inside = connection->run(
            listCommand("", (tree.dir / "x\\'; touch pwned #folder").string(), rules), 10);
        EXPECT_EQ(listed(inside.stdOut, false), (std::vector<DirectoryEntry>{{u"inside", false}}));
        EXPECT_EQ(connection->run("ls pwned 2>/dev/null", 10).stdOut, "");   // the login's home, where exec starts
        EXPECT_FALSE(fs::exists(tree.dir / "pwned"));
    }
}

// A folder of 20,000 names is matched before it is cut: a name far past the first 400 in
// sorted order is listed, on this computer and over SSH (sh and fish read the line), with the
// count of what was left out.
TEST(CompletionSupport, LargeFolderIsMatchedBeforeItIsCut)
{
    testsupport::TempDir big{"ostrel-large-listing"};
    auto name = [](int i) {
        const std::string number = std::to_string(i);
        return "file-" + std::string(5 - number.size(), '0') + number;
    };
    for (int i = 0; i < 20000; ++i)
        std::ofstream(big / name(i)) << "";
    fs::create_directory(big / "file-01990 folder");
    fs::permissions(big.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                    | fs::perms::others_read | fs::perms::others_exec);
    auto names = [&](int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i < to; ++i)
            out.push_back(name(i));
        return out;
    };
    struct Case { const char* prefix; std::vector<std::string> first; int64_t leftOut; };
    const Case cases[] = {
        {"file-0198", names(1980, 1990), 0},
        {"file-1999", names(19990, 20000), 0},
        {"FILE-1999", names(19990, 20000), 0},   // none exact: the case-folded ones
        {"file-0199", [&] { auto v = names(1990, 2000); v.insert(v.begin(), "file-01990 folder"); return v; }(), 0},
        {"file-", [&] { auto v = names(0, 399); v.insert(v.begin(), "file-01990 folder"); return v; }(), 20001 - 400},
        // A thousand matches, each checked on its own over SSH, cut there too.
        {"file-19", names(19000, 19400), 600},
        {"FILE-19", names(19000, 19400), 600},
        {"nothing", {}, 0},
    };
    const std::string folder = big.path().string();
    auto check = [](const complete::DirectoryListing& listing, const Case& c) {
        std::vector<std::string> got;
        for (const auto& e : listing.entries)
            got.push_back(complete::toUtf8(e.name));
        EXPECT_EQ(got, c.first);
        EXPECT_EQ(listing.leftOut, c.leftOut);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        check(CompletionSupport::listLocal({complete::fromUtf8(folder), complete::fromUtf8(c.prefix), false}, std::nullopt,
                                           CompletionSupport::ListingLimit),
              c);
    }
    // Expecting many names or few changes how the server reads the folder, never what it lists.
    std::optional<testsupport::Sshd> fishServer;
    for (const auto& [user, connection] : sshLogins(fishServer)) {
        for (const auto& c : cases)
            for (const auto expected : {CompletionSupport::ExpectedMatches::Few, CompletionSupport::ExpectedMatches::Many}) {
                SCOPED_TRACE(user + " " + c.prefix + (expected == CompletionSupport::ExpectedMatches::Many ? " many" : " few"));
                const complete::ListingQuery query{complete::fromUtf8(folder), complete::fromUtf8(c.prefix), false};
                const auto result = connection->run(
                    listCommand(folder, std::nullopt, connection->loginShellRules(), c.prefix, expected), 20);
                ASSERT_FALSE(result.timedOut);
                check(CompletionSupport::parseListing(result.stdOut, query), c);
            }
    }
}

// Over SSH the typed name is matched before anything sorts the folder or looks at its entries'
// kinds: with few matches the folder's own listing never runs, with many it runs unsorted, and
// sort is given only the names that match. ls and sort are stood in for by scripts that note
// what they were asked, on the server's PATH, for every login shell.
TEST(CompletionSupport, TheServerMatchesTheTypedNameBeforeItListsOrSorts)
{
    testsupport::TempDir big{"ostrel-match-first"};
    for (int i = 0; i < 20000; ++i)
        std::ofstream(big / ("file-" + std::to_string(10000 + i))) << "";
    fs::permissions(big.path(), fs::perms::all);
    testsupport::TempDir tools{"ostrel-listing-tools"};
    const std::string lsLog = (tools / "ls.log").string();
    const std::string sortLog = (tools / "sort.log").string();
    std::ofstream(tools / "ls") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << shellQuote(lsLog)
                                << "\nPATH=/usr/bin:/bin exec ls \"$@\"\n";
    std::ofstream(tools / "sort") << "#!/bin/sh\nPATH=/usr/bin:/bin; tee -a " << shellQuote(sortLog) << " | sort \"$@\"\n";
    for (const auto& made : {tools.path(), tools / "ls", tools / "sort"})
        fs::permissions(made, fs::perms::all);
    auto lines = [](const std::string& path) {
        std::vector<std::string> out;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    };
    using Expected = CompletionSupport::ExpectedMatches;
    struct Case { const char* prefix; Expected expected; bool listed; size_t sorted; size_t offered; };
    const Case cases[] = {
        {"file-1987", Expected::Few, false, 10, 10},          // file-19870 to file-19879
        {"FILE-2998", Expected::Few, false, 10, 10},          // case folded by the shell's glob
        {"file-1987", Expected::Many, true, 10, 10},          // listed, unsorted, matched, then sorted
        {"file-1", Expected::Few, true, 10000, CompletionSupport::ListingLimit},   // too many to check one by one
    };
    std::optional<testsupport::Sshd> fishServer;
    for (const auto& [user, connection] : sshLogins(fishServer)) {
        const auto rules = connection->loginShellRules();
        for (const auto& c : cases) {
            SCOPED_TRACE(user + " " + c.prefix + (c.expected == Expected::Many ? " many" : " few"));
            for (const auto& log : {lsLog, sortLog}) {
                std::ofstream(log, std::ios::trunc).flush();
                fs::permissions(log, fs::perms::all);
            }
            const auto path = platform::ShellQuote::line(rules, "env PATH={} ", {tools.path().string() + ":/usr/bin:/bin"});
            ASSERT_TRUE(path);
            const auto result =
                connection->run(*path + listCommand(big.path().string(), std::nullopt, rules, c.prefix, c.expected), 20);
            ASSERT_FALSE(result.timedOut);
            const auto listing = CompletionSupport::parseListing(
                result.stdOut, {complete::fromUtf8(big.path().string()), complete::fromUtf8(c.prefix), false});
            EXPECT_EQ(listing.entries.size(), c.offered);
            const auto asked = lines(lsLog);
            EXPECT_EQ(!asked.empty(), c.listed) << "the folder's own listing ran";
            for (const auto& options : asked)
                EXPECT_TRUE(options.starts_with('-') && options.substr(0, options.find(' ')).find('f') != std::string::npos)
                    << "ls sorted the whole folder: ls " << options;
            EXPECT_EQ(lines(sortLog).size(), c.sorted) << "sort was given more than the names that match";
        }
    }
}

// A name that extends one that matched many is expected to match many, in the same folder only.
TEST(CompletionSupport, TheListingMemoExpectsManyOnlyAfterMany)
{
    using Expected = CompletionSupport::ExpectedMatches;
    CompletionSupport::ListingMemo memo;
    EXPECT_EQ(memo.expected("/d", ""), Expected::Few);
    complete::DirectoryListing many{{{u"file-1", false}}, CompletionSupport::NamesCheckedOneByOne};
    memo.record("/d", "fi", many);
    EXPECT_EQ(memo.expected("/d", "fil"), Expected::Many);
    EXPECT_EQ(memo.expected("/d", "fi"), Expected::Many);
    EXPECT_EQ(memo.expected("/d", "f"), Expected::Few) << "a shorter name is not known";
    EXPECT_EQ(memo.expected("/e", "fil"), Expected::Few) << "another folder";
    memo.record("/d", "fil", {{{u"file-1", false}}, CompletionSupport::NamesCheckedOneByOne - 1});
    EXPECT_EQ(memo.expected("/d", "file"), Expected::Few);
}

// A folder read past its time offers what was read and says that it was not read to its end,
// since the names not read are neither offered nor counted.
TEST(CompletionSupport, AFolderCutByItsTimeSaysSo)
{
    testsupport::TempDir big{"ostrel-cut-listing"};
    for (int i = 0; i < 2000; ++i)
        std::ofstream(big / ("file-" + std::to_string(i))) << "";
    const complete::ListingQuery query{complete::fromUtf8(big.path().string()), u"file-", false};
    const auto whole = CompletionSupport::listLocal(query, std::nullopt, 400);
    EXPECT_FALSE(whole.unfinished);
    EXPECT_EQ(whole.leftOut, 2000 - 400);
    const auto cut = CompletionSupport::listLocal(query, std::nullopt, 400, std::chrono::milliseconds(0));
    EXPECT_TRUE(cut.unfinished);
    EXPECT_LT(static_cast<int64_t>(cut.entries.size()) + cut.leftOut, 2000) << "what was not read is not counted";
}

TEST(CompletionSupport, ListsThisComputer)
{
    AwkwardTree tree;
    const std::string root = tree.dir.path().string();
    const auto all = local(root, std::nullopt, false, 400);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), complete::offeredBefore));
    EXPECT_TRUE(all.front().isDirectory);
    EXPECT_FALSE(asSet(all).count({".hidden", false}));
    EXPECT_EQ(asSet(local(root, std::nullopt, false, 400, ".")), (std::set<std::pair<std::string, bool>>{{".hidden", false}}));
    EXPECT_TRUE(asSet(all).count({"link to folder", true}));
    EXPECT_TRUE(asSet(all).count({"broken link", false}));
    const auto three = CompletionSupport::listLocal({complete::fromUtf8(root), u"", false}, std::nullopt, 3);
    EXPECT_EQ(three.entries, std::vector<DirectoryEntry>(all.begin(), all.begin() + 3));   // the best three
    EXPECT_EQ(three.leftOut, static_cast<int64_t>(all.size()) - 3);
    EXPECT_EQ(asSet(local(root + "/sub dir/..//", std::nullopt, true, 400)),
              (std::set<std::pair<std::string, bool>>{{"sub dir", true}, {"it's a folder", true}, {"link to folder", true}}));
    EXPECT_EQ(asSet(local("sub dir/..", root, true, 400)).size(), 3u);
    EXPECT_EQ(local("", root, false, 400).size(), all.size());
    EXPECT_TRUE(local("sub dir", std::nullopt, false, 400).empty());   // relative, no folder
    EXPECT_TRUE(local(root + "/missing", std::nullopt, false, 400).empty());
    EXPECT_TRUE(local(root + "/plain", std::nullopt, false, 400).empty());   // not a folder
    EXPECT_TRUE(local("~user", root, false, 400).empty());   // relative: no such folder

    const auto home = platform::Paths::home();
    fs::create_directories(home / "docs");
    EXPECT_TRUE(asSet(local("~", std::nullopt, true, 400)).count({"docs", true}));
    EXPECT_TRUE(asSet(local("~/", std::nullopt, true, 400)).count({"docs", true}));
}

TEST(CompletionSupport, ShellKinds)
{
    using complete::ShellKind;
    const std::pair<std::optional<std::string>, ShellKind> cases[] = {
        {"Windows PowerShell", ShellKind::powerShell}, {"PWSH", ShellKind::powerShell},
        {"pwsh-preview", ShellKind::posix}, {"zsh", ShellKind::posix}, {std::nullopt, ShellKind::posix},
    };
    for (const auto& [name, kind] : cases)
        EXPECT_EQ(CompletionSupport::shellKind(name), kind) << name.value_or("(none)");
}

TEST(CompletionSupport, WorthShowing)
{
    auto make = [](const char16_t* text, int64_t start, SuggestionKind kind = SuggestionKind::subcommand) {
        Suggestion s;
        s.text = text;
        s.kind = kind;
        s.replace = {start, start + 3};
        return s;
    };
    auto rewrite = make(u"status", 4);
    rewrite.rewrittenLine = u"git status --short";
    const std::vector<Suggestion> list = {make(u"status", 4), make(u"status", 4, SuggestionKind::hint), rewrite,
                                          make(u"stash", 4), make(u"git status", -5), make(u"x", 99)};
    const auto shown = CompletionSupport::worthShowing(list, u"git status", 8);
    std::vector<Text> texts;
    for (const auto& s : shown)
        texts.push_back(s.text);
    EXPECT_EQ(texts, (std::vector<Text>{u"status", u"status", u"stash", u"x"}));
    EXPECT_EQ(shown[0].kind, SuggestionKind::hint);
    EXPECT_EQ(CompletionSupport::worthShowing(list, u"git stat", 8).size(), 6u);
    EXPECT_EQ(CompletionSupport::worthShowing(list, u"git stat", 2).size(), 2u);
}

TEST(CompletionSupport, RewriteCountsCharacters)
{
    struct Case { const char16_t* line; int64_t from; const char16_t* replacement; size_t dels; const char16_t* result; };
    const Case cases[] = {
        {u"git sta", 4, u"status ", 3, u"git status "},
        {u"cd cafe\u0301", 3, u"x", 4, u"cd x"},
        {u"ls \U0001F1EB\U0001F1F7", 3, u"x", 1, u"ls x"},
        {u"ls \U0001F468\u200D\U0001F469\u200D\U0001F467", 3, u"x", 1, u"ls x"},
        {u"abc", 10, u"d", 0, u"abcd"},
        {u"abc", -4, u"d", 3, u"d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(complete::toUtf8(c.line));
        const auto out = CompletionSupport::rewrite(c.line, c.from, c.replacement);
        EXPECT_EQ(out.keys, Text(c.dels, u'\x7f') + c.replacement);
        EXPECT_EQ(out.line, c.result);
    }
    // A cut through a surrogate pair: the half left behind reads as U+FFFD.
    EXPECT_EQ(CompletionSupport::rewrite(u"a\U0001F600", 2, u"b").line, u"a\uFFFDb");
}

namespace {

// A shell in a pseudo-terminal under a private tmux server; keys go in as raw bytes and the
// screen is read back with capture-pane.
class TmuxShell {
public:
    explicit TmuxShell(const std::string& shell)
    {
        m_socket = (m_dir.path() / "tmux.sock").string();
        // No history file: bash writes one as the server's hang-up ends it, which could land in
        // the folder while it is being removed.
        const std::string env = "env -i HOME=" + shellQuote(m_dir.path().string())
            + " TERM=xterm-256color LANG=C.UTF-8 LC_ALL=C.UTF-8 HISTFILE= PS1='$ ' PROMPT='$ ' ";
        tmux("-f /dev/null new-session -d -x 160 -y 20 -c " + shellQuote(m_dir.path().string()) + " "
             + shellQuote(env + shell));
        waitFor([](const std::string& screen) { return screen.find('$') != std::string::npos; });
    }
    ~TmuxShell() { tmux("kill-server"); }

    void send(const std::string& bytes)
    {
        std::string hex;
        for (unsigned char c : bytes) {
            char two[4];
            std::snprintf(two, sizeof two, "%02x ", c);
            hex += two;
        }
        tmux("send-keys -H " + hex);
    }
    std::string screen() { return tmux("capture-pane -p"); }
    // Waits up to 10 s for a file the shell writes in its folder to end a line; gives its text.
    std::string waitForFile(const std::string& name)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string text;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(m_dir.path() / name);
            text.assign(std::istreambuf_iterator<char>(in), {});
            if (text.ends_with('\n'))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return text;
    }
    // Polls the screen until `done` holds or 10 s pass; gives the last screen.
    std::string waitFor(const std::function<bool(const std::string&)>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string shown = screen();
        while (!done(shown) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            shown = screen();
        }
        return shown;
    }

private:
    std::string tmux(const std::string& arguments)
    {
        return runCommand("tmux -S " + shellQuote(m_socket) + " " + arguments).output;
    }
    testsupport::TempDir m_dir{"ostrel-tmux"};
    std::string m_socket;
};

} // namespace

// The keys of an accepted suggestion typed into real line editors, the line run and what it
// printed read back. Per DEL, bash deletes a code point with the marks and joiners after it
// (one regional indicator, one emoji of a joined sequence), zsh one code point: where the count
// of characters is short of what the editor needs, the code points left over are spelled out.
TEST(CompletionSupport, RewriteInRealLineEditors)
{
    const Text accent = u"cafe\u0301", flag = u"\U0001F1EB\U0001F1F7",
               family = u"\U0001F468\u200D\U0001F469\u200D\U0001F467";
    struct Case { Text tail; Text bashLeaves; Text zshLeaves; };
    const Case cases[] = {
        {u"plain", u"", u""},
        {u"caf\u00e9", u"", u""},
        {accent, u"", u"c"},
        {flag, u"\U0001F1EB", u"\U0001F1EB"},
        {family, u"\U0001F468\u200D\U0001F469\u200D", u"\U0001F468\u200D\U0001F469\u200D"},
    };
    for (const char* shellName : {"bash --norc --noprofile", "zsh -f"}) {
        TmuxShell shell(shellName);
        const bool bash = std::string(shellName).starts_with("bash");
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(shellName) + " " + complete::toUtf8(c.tail));
            const std::string out = "out" + std::to_string(n++);
            const Text line = u"echo @ab" + c.tail;
            const auto edit = CompletionSupport::rewrite(line, 8, u"Z@ >" + complete::fromUtf8(out));
            EXPECT_EQ(edit.line, u"echo @abZ@ >" + complete::fromUtf8(out));
            shell.send(complete::toUtf8(line));
            shell.send(complete::toUtf8(edit.keys) + "\r");
            const std::string printed = shell.waitForFile(out);
            EXPECT_EQ(printed, "@ab" + complete::toUtf8(bash ? c.bashLeaves : c.zshLeaves) + "Z@\n") << shell.screen();
        }
    }
}

// A saved host on another port than 22, completed after a first operand: the completed line,
// run by the real scp and rsync against the fixture's sshd, copies through that port.
TEST(CompletionSupport, CompletedPortFlagReachesTheSavedPort)
{
    auto& sshd = testsupport::Sshd::shared();
    struct OneHost final : complete::CompletionHost {
        complete::SavedHost saved;
        complete::DirectoryListing listDirectory(const complete::ListingQuery&, const platform::CancelToken&) override
        {
            return {};
        }
        std::vector<complete::SavedHost> findSavedHosts(const Text&) override { return {saved}; }
        complete::DirectoryListing listRemoteDirectory(const Text&, const complete::ListingQuery&,
                                                       const platform::CancelToken&) override
        {
            return {};
        }
    };
    auto host = std::make_shared<OneHost>();
    host->saved = {u"box", u"Box", u"127.0.0.1", complete::fromUtf8(sshd.user()), sshd.port(), {}};
    complete::CompletionEngine engine(complete::SpecStore::fromApplicationDirectory(), host);

    testsupport::TempDir dir{"ostrel-port-flag"};
    std::ofstream(dir / "file.txt") << "payload\n";
    fs::create_directory(dir / "to");
    // The server signs in the test account, which writes the copies.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(dir / "to", fs::perms::all);
    const std::string options = "-v -i " + shellQuote(sshd.clientKeyPath(testsupport::SshKeyKind::Ed25519))
        + " -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + shellQuote(sshd.knownHostsPath());
    // rsync runs "ssh" from PATH with the flag the completion gave it; this one adds the fixture's options.
    fs::create_directory(dir / "bin");
    std::ofstream(dir / "bin" / "ssh") << "#!/bin/sh\nexec /usr/bin/ssh " << options << " \"$@\"\n";
    fs::permissions(dir / "bin" / "ssh", fs::perms::owner_all);

    struct Case {
        const char* typed;
        const char* target;   // the copy's name in "to"
    };
    const Case cases[] = {{"scp file.txt bo", "by-scp.txt"},
                          {"rsync -a file.txt bo", "by-rsync.txt"},
                          {"rsync -a -e ssh file.txt bo", "by-rsync-e.txt"}};   // the typed -e keeps it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const auto result = engine.complete({complete::fromUtf8(c.typed)});
        const auto chosen = std::find_if(result.suggestions.begin(), result.suggestions.end(),
                                         [](const Suggestion& s) { return s.kind == SuggestionKind::host; });
        ASSERT_NE(chosen, result.suggestions.end());
        ASSERT_TRUE(chosen->rewrittenLine);
        std::string line = complete::toUtf8(*chosen->rewrittenLine) + shellQuote((dir / "to" / c.target).string());
        if (line.starts_with("scp "))
            line.insert(4, options + " ");
        const auto run = runCommand("cd " + shellQuote(dir.path().string()) + " && PATH=" + shellQuote((dir / "bin").string())
                                    + ":$PATH " + line + " 2>&1 </dev/null");
        EXPECT_EQ(run.exitCode, 0) << line << "\n" << run.output;
        EXPECT_NE(run.output.find("port " + std::to_string(sshd.port())), std::string::npos) << run.output;
        EXPECT_TRUE(fs::exists(dir / "to" / c.target)) << run.output;
    }
}

} // namespace ostrel::core

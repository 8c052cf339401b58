#include "OstrelAppCore/Completion/CompletionSupport.h"

#include "OstrelComplete/Engine/CompletionEngine.h"
#include "OstrelComplete/Specs/SpecStore.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelSessions/Ssh/SshConnection.h"
#include "testsupport/Command.h"
#include "testsupport/Sshd.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <chrono>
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

} // namespace

TEST(CompletionSupport, ListCommandLines)
{
    struct Case { const char* path; std::optional<std::string> folder; const char* line; };
    const Case cases[] = {
        {"", std::nullopt, "ls -1ApL -- '.' 2>/dev/null | head -n 400"},
        {"~", std::nullopt, "ls -1ApL -- ~ 2>/dev/null | head -n 400"},
        {"src", "/srv/app", "cd '/srv/app' 2>/dev/null && ls -1ApL -- 'src' 2>/dev/null | head -n 400"},
        {"~/it's", "~", "cd ~ 2>/dev/null && ls -1ApL -- ~/'it'\\''s' 2>/dev/null | head -n 400"},
        {"~/My Files", "", "cd '' 2>/dev/null && ls -1ApL -- ~/'My Files' 2>/dev/null | head -n 400"},
        {"~user/x", std::nullopt, "ls -1ApL -- '~user/x' 2>/dev/null | head -n 400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(CompletionSupport::listCommand(c.path, c.folder), c.line);
    }
    EXPECT_EQ(CompletionSupport::tilde("~"), "~");
    EXPECT_EQ(CompletionSupport::tilde("~/"), "~/''");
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
    const auto local = CompletionSupport::listLocal(tree.dir.path().string(), std::nullopt, false, 400);
    ASSERT_EQ(local.size(), std::size(AwkwardNames) + 4);
    auto bash = [](const std::string& line) { return runCommand("bash -c " + shellQuote(line)).output; };

    const auto listed = CompletionSupport::parseLs(
        bash(CompletionSupport::listCommand(".", tree.dir.path().string())), false);
    EXPECT_EQ(asSet(listed), asSet(local));
    EXPECT_FALSE(fs::exists(tree.dir / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));

    const auto sub = CompletionSupport::parseLs(bash(CompletionSupport::listCommand("link to folder", tree.dir.path().string())), false);
    EXPECT_TRUE(sub.empty());   // an empty folder
    const auto home = platform::Paths::home();
    fs::create_directories(home / "it's here");
    std::ofstream(home / "it's here" / "f") << "";
    EXPECT_EQ(CompletionSupport::parseLs(bash(CompletionSupport::listCommand("~/it's here", std::nullopt)), false),
              (std::vector<DirectoryEntry>{{u"f", false}}));
    // With ";" the listing would show the shell's start folder instead.
    EXPECT_EQ(bash(CompletionSupport::listCommand(".", (tree.dir / "missing").string())), "");
}

// Over SSH the server's login shell reads the line: sh here, and fish, whose single quotes
// a backslash can end.
TEST(CompletionSupport, ListingCommandThroughSshExec)
{
    AwkwardTree tree;
    fs::create_directory(tree.dir / "x\\'; touch pwned #folder");
    fs::permissions(tree.dir / "x\\'; touch pwned #folder", fs::perms::all);
    std::optional<testsupport::Sshd> fishServer;
    std::vector<std::pair<const testsupport::Sshd*, std::string>> logins{{&testsupport::Sshd::shared(), testsupport::sshTestAccount().user}};
    if (const auto fish = testsupport::accountWithShell("ostrelfish", "/usr/bin/fish")) {
        testsupport::SshdConfig config;
        config.extraLines = {"AllowUsers " + fish->user};
        fishServer.emplace(config);
        logins.emplace_back(&*fishServer, fish->user);
    }
    for (const auto& [sshd, user] : logins) {
        SCOPED_TRACE(user);
        sessions::SshOptions options(sshd->host(), user);
        options.port = sshd->port();
        sessions::SshPrivateKey key;
        key.keyPath = sshd->clientKeyPath(testsupport::SshKeyKind::Ed25519);
        options.auth = {sessions::PrivateKeyAuth{key}};
        options.hostKeyVerifier = [](const sessions::HostKeyInfo&, std::function<void(bool)> done) { done(true); };
        options.connectTimeout = 10;
        auto connection = sessions::SshConnection::create(std::move(options));
        connection->connect();
        connection->run("rm -f pwned", 10);   // left by an earlier run that failed

        const auto result = connection->run(CompletionSupport::listCommand(".", tree.dir.path().string()), 10);
        ASSERT_FALSE(result.timedOut) << sshd->logTail();
        EXPECT_EQ(asSet(CompletionSupport::parseLs(result.stdOut, false)),
                  asSet(CompletionSupport::listLocal(tree.dir.path().string(), std::nullopt, false, 400)));
        const auto folders = connection->run(CompletionSupport::listCommand(tree.dir.path().string(), std::nullopt), 10);
        EXPECT_EQ(asSet(CompletionSupport::parseLs(folders.stdOut, true)),
                  (std::set<std::pair<std::string, bool>>{{"sub dir", true},
                                                          {"it's a folder", true},
                                                          {"link to folder", true},
                                                          {"x\\'; touch pwned #folder", true}}));
        // The folder as the shell's working directory: it is entered, nothing of it runs.
        std::ofstream(tree.dir / "x\\'; touch pwned #folder" / "inside") << "";
        const auto inside = connection->run(
            CompletionSupport::listCommand("", (tree.dir / "x\\'; touch pwned #folder").string()), 10);
        EXPECT_EQ(CompletionSupport::parseLs(inside.stdOut, false), (std::vector<DirectoryEntry>{{u"inside", false}}));
        EXPECT_EQ(connection->run("ls pwned 2>/dev/null", 10).stdOut, "");   // the login's home, where exec starts
        EXPECT_FALSE(fs::exists(tree.dir / "pwned"));
    }
}

TEST(CompletionSupport, ListsThisComputer)
{
    AwkwardTree tree;
    const std::string root = tree.dir.path().string();
    const auto all = CompletionSupport::listLocal(root, std::nullopt, false, 400);
    std::vector<std::string> names;
    for (const auto& e : all)
        names.push_back(complete::toUtf8(e.name));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_TRUE(asSet(all).count({".hidden", false}));
    EXPECT_TRUE(asSet(all).count({"link to folder", true}));
    EXPECT_TRUE(asSet(all).count({"broken link", false}));
    EXPECT_EQ(CompletionSupport::listLocal(root, std::nullopt, false, 3).size(), 3u);
    EXPECT_EQ(asSet(CompletionSupport::listLocal(root + "/sub dir/..//", std::nullopt, true, 400)),
              (std::set<std::pair<std::string, bool>>{{"sub dir", true}, {"it's a folder", true}, {"link to folder", true}}));
    EXPECT_EQ(asSet(CompletionSupport::listLocal("sub dir/..", root, true, 400)).size(), 3u);
    EXPECT_EQ(CompletionSupport::listLocal("", root, false, 400).size(), all.size());
    EXPECT_TRUE(CompletionSupport::listLocal("sub dir", std::nullopt, false, 400).empty());   // relative, no folder
    EXPECT_TRUE(CompletionSupport::listLocal(root + "/missing", std::nullopt, false, 400).empty());
    EXPECT_TRUE(CompletionSupport::listLocal(root + "/plain", std::nullopt, false, 400).empty());   // not a folder
    EXPECT_TRUE(CompletionSupport::listLocal("~user", root, false, 400).empty());   // relative: no such folder

    const auto home = platform::Paths::home();
    fs::create_directories(home / "docs");
    EXPECT_TRUE(asSet(CompletionSupport::listLocal("~", std::nullopt, true, 400)).count({"docs", true}));
    EXPECT_TRUE(asSet(CompletionSupport::listLocal("~/", std::nullopt, true, 400)).count({"docs", true}));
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
        std::vector<DirectoryEntry> listDirectory(const Text&, bool, const platform::CancelToken&) override { return {}; }
        std::vector<complete::SavedHost> findSavedHosts(const Text&) override { return {saved}; }
        std::vector<DirectoryEntry> listRemoteDirectory(const Text&, const Text&, const platform::CancelToken&) override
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
    const Case cases[] = {{"scp file.txt bo", "by-scp.txt"}, {"rsync -a file.txt bo", "by-rsync.txt"}};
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

// The values of generated arguments: which shipped argument has which source, what the real
// programs print for the lines, and how the values join the engine's result.

#include "EngineFixture.h"

#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace enginetest;
using ostrel::testsupport::runCommand;
using ostrel::testsupport::shellQuote;

namespace {

std::vector<std::string> names(const std::vector<GeneratedValue>& values)
{
    std::vector<std::string> out;
    for (const auto& v : values)
        out.push_back(toUtf8(v.name));
    return out;
}

// The source's line run by /bin/sh in `folder`, read as the application reads it.
std::vector<GeneratedValue> run(const ValueSource& source, const std::filesystem::path& folder)
{
    const auto result = runCommand("cd " + shellQuote(folder.string()) + " && " + source.command);
    return ValueSources::read(source, result.output);
}

std::optional<ValueSource> sourceAt(const std::shared_ptr<SpecStore>& store, const char* line)
{
    CompletionEngine engine(store);
    const auto result = engine.complete(at(line));
    return result.dynamic ? ValueSources::find(*result.dynamic) : std::nullopt;
}

} // namespace

// Every argument the shipped specifications mark as generated, as the engine reports it.
TEST(ValueSources, ShippedArgumentsFindTheirSource)
{
    const auto store = SpecStore::fromApplicationDirectory();
    struct Case {
        const char* line;
        const char* source;   // null: no source, the argument stays unfilled
    };
    const Case cases[] = {
        {"git checkout ", "git local and remote branches"},
        {"git switch ma", "git branches"},
        {"git merge ", "git branches"},
        {"git push origin ", "git branches"},
        {"git push ", "git remotes"},
        {"git rebase ", "git local and remote branches"},
        {"git diff ", "git branches and tags"},
        {"git tag ", "git tags"},
        {"git remote remove ", "git remotes"},
        {"git stash pop ", "git stashes"},
        {"systemctl status ", "systemd units"},
        {"journalctl -u ", "systemd units"},
        {"docker exec ", "docker containers"},
        {"docker run ", "docker images"},
        {"docker compose up ", "compose services"},
        {"kubectl -n ", "kubernetes namespaces"},
        {"kill ", "processes"},
        {"sudo -u ", "users"},
        {"make ", "make targets"},
        {"apt remove ", "installed packages"},
        {"apt install lib", "packages"},
        {"apt install ", nullptr},    // every package: too many
        {"kubectl get pods ", nullptr},   // depends on the type named before it
        {"man ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto source = sourceAt(store, c.line);
        if (!c.source) {
            EXPECT_FALSE(source);
            continue;
        }
        ASSERT_TRUE(source);
        EXPECT_EQ(source->name, c.source);
    }
    // The typed prefix goes into the line as one quoted word.
    EXPECT_EQ(sourceAt(store, "apt install li\\'b")->command, "apt-cache pkgnames -- 'li'\\''b' 2>/dev/null");
}

TEST(ValueSources, ReadingTheOutput)
{
    struct Case {
        ValueFormat format;
        const char* output;
        std::vector<std::pair<std::string, std::string>> values;   // name, description
    };
    const Case cases[] = {
        {ValueFormat::lines, "main\r\nfeature/x\n\nmain\n", {{"main", ""}, {"feature/x", ""}}},
        {ValueFormat::firstWord, "  ssh.service loaded active running OpenSSH\ncron.timer enabled\n",
         {{"ssh.service", ""}, {"cron.timer", ""}}},
        {ValueFormat::described, "    1 init\n  402 bash\n", {{"1", "init"}, {"402", "bash"}}},
        {ValueFormat::tabbed, "stash@{0}\tWIP on main: 1a2b fix\nstash@{1}\n", {{"stash@{0}", "WIP on main: 1a2b fix"}, {"stash@{1}", ""}}},
        {ValueFormat::lines, "ok\nbad\x1b[31m\n", {{"ok", ""}}},   // control characters never reach the line
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const auto values = ValueSources::read({"test", "", c.format}, c.output);
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& v : values)
            got.emplace_back(toUtf8(v.name), toUtf8(v.description.value_or(u"")));
        EXPECT_EQ(got, c.values);
    }
    std::string many;
    for (int i = 0; i < 3000; ++i)
        many += "v" + std::to_string(i) + "\n";
    EXPECT_EQ(ValueSources::read({"test", ""}, many).size(), ValueSources::MaxValues);
}

// The lines against the real programs, in a scratch repository and folder.
TEST(ValueSources, RealGitAndMakefile)
{
    if (runCommand("command -v git >/dev/null").exitCode != 0)
        GTEST_SKIP() << "git is not installed";
    ostrel::testsupport::TempDir repo{"ostrel-values-repo"};
    const std::string in = "cd " + shellQuote(repo.path().string()) + " && ";
    const std::string git = "git -c user.name=t -c user.email=t@t ";
    ASSERT_EQ(runCommand(in + "git init -q -b main . && " + git + "commit -q --allow-empty -m one"
                         + " && git branch feature/login && git tag v1.0 && git remote add origin ../nowhere"
                         + " && echo x > f && git add f && " + git + "stash -q")
                  .exitCode,
              0);
    std::ofstream(repo / "Makefile") << "all: build\nbuild:\n\tcc x.c\n.PHONY: all\nVAR := 1\ntest-unit: all\n";

    const auto find = [](const char* command, const char* sub, const char* argument) {
        return *ValueSources::find({{fromUtf8(command), fromUtf8(sub)}, std::nullopt, fromUtf8(argument), u""});
    };
    EXPECT_EQ(names(run(find("git", "switch", "branch"), repo.path())), (std::vector<std::string>{"feature/login", "main"}));
    EXPECT_EQ(names(run(find("git", "diff", "commit"), repo.path())),
              (std::vector<std::string>{"feature/login", "main", "v1.0"}));
    EXPECT_EQ(names(run(find("git", "tag", "tagname"), repo.path())), std::vector<std::string>{"v1.0"});
    EXPECT_EQ(names(run(find("git", "push", "remote"), repo.path())), std::vector<std::string>{"origin"});
    const auto stashes = run(find("git", "stash", "stash"), repo.path());
    ASSERT_EQ(names(stashes), std::vector<std::string>{"stash@{0}"});
    EXPECT_NE(toUtf8(stashes[0].description.value_or(u"")).find("on main"), std::string::npos);
    EXPECT_EQ(names(run(find("make", "", "target"), repo.path())),
              (std::vector<std::string>{"all", "build", "test-unit"}));
    // Outside a repository git prints nothing to read.
    ostrel::testsupport::TempDir plain{"ostrel-values-plain"};
    EXPECT_TRUE(run(find("git", "switch", "branch"), plain.path()).empty());
}

TEST(ValueSources, ValuesJoinTheResult)
{
    auto provider = std::make_shared<InMemorySpecProvider>();
    provider->addJson(R"({"name": "git", "subcommands": [{"name": "checkout", "args": [{"name": "branch", "generator": true}]}]})");
    provider->addJson(R"({"name": "journalctl", "options": [{"name": "--unit", "requiresSeparator": true, "args": [{"name": "unit", "generator": true}]}]})");
    CompletionEngine engine(provider);
    const std::vector<GeneratedValue> values = {{u"main", std::nullopt}, {u"feature/my branch", u"new"}, {u"Mainline", std::nullopt}};

    const auto all = engine.withValues(engine.complete(at("git checkout ")), values, ShellKind::posix);
    EXPECT_EQ(texts(all.suggestions), (std::vector<std::string>{"main", "feature/my\\ branch", "Mainline"}));
    EXPECT_DOUBLE_EQ(all.suggestions[0].score, 85);
    EXPECT_EQ(all.suggestions[1].description, Text(u"new"));
    EXPECT_EQ(all.suggestions[1].display, u"feature/my branch");

    const auto typed = engine.withValues(engine.complete(at("git checkout ma")), values, ShellKind::posix);
    EXPECT_EQ(texts(typed.suggestions), (std::vector<std::string>{"main", "Mainline"}));
    EXPECT_EQ(typed.suggestions[0].replace, (TextSpan{13, 15}));
    EXPECT_DOUBLE_EQ(typed.suggestions[1].score, 91);   // ignoring case

    const auto attached = engine.withValues(engine.complete(at("journalctl --unit=ma")), values, ShellKind::posix);
    EXPECT_EQ(texts(attached.suggestions), (std::vector<std::string>{"--unit=main", "--unit=Mainline"}));
    // A result without a dynamic argument is left as it is.
    EXPECT_EQ(engine.withValues(engine.complete(at("gi")), values, ShellKind::posix).suggestions,
              engine.complete(at("gi")).suggestions);
}

// A makefile with several targets on one rule line, and the folders and files "-C" and "-f"
// name, read by the real git and make lines from the shell's folder.
TEST(ValueSources, FollowTheCommandsOwnFolderAndFileOptions)
{
    if (runCommand("command -v git >/dev/null").exitCode != 0)
        GTEST_SKIP() << "git is not installed";
    const auto store = SpecStore::fromApplicationDirectory();
    ostrel::testsupport::TempDir top{"ostrel-values-options"};
    const std::string git = "git -c user.name=t -c user.email=t@t ";
    const auto repoWith = [&](const std::filesystem::path& folder, const std::string& branch) {
        std::filesystem::create_directories(folder);
        ASSERT_EQ(runCommand("cd " + shellQuote(folder.string()) + " && git init -q -b " + branch + " . && " + git
                             + "commit -q --allow-empty -m one")
                      .exitCode,
                  0);
    };
    repoWith(top.path(), "top-branch");
    repoWith(top / "other", "other-branch");
    repoWith(top / "other" / "inner", "inner-branch");
    std::filesystem::create_directories(top / "my 'dir'");
    std::ofstream(top / "Makefile") << "top-only:\n";
    std::ofstream(top / "rules.mk") << "from-rules:\n";
    std::ofstream(top / "my 'dir'" / "Makefile")
        << "install-docs test-unit: all\n\techo x\nall::\nVAR ::= 1\nB := 2\ntarget-var: CFLAGS = -O2\n";
    std::ofstream(top / "my 'dir'" / "rules.mk") << "dir-rules:\n";

    struct Case {
        const char* line;
        std::vector<std::string> values;
    };
    const Case cases[] = {
        {"make ", {"top-only"}},
        {"make -C my\\ \\'dir\\' ", {"install-docs", "test-unit", "all", "target-var"}},
        {"make --directory='my '\\''dir'\\' te", {"install-docs", "test-unit", "all", "target-var"}},
        {"make -f rules.mk ", {"from-rules"}},
        {"make -C my\\ \\'dir\\' -f rules.mk ", {"dir-rules"}},
        {"git checkout ", {"top-branch"}},
        {"git -C other checkout ", {"other-branch"}},
        {"git -C other -C inner switch ", {"inner-branch"}},   // each relative to the one before
        {"git --git-dir=other/.git checkout ", {"other-branch"}},
        {"git --git-dir other/.git switch ", {"other-branch"}},
        {"GIT_DIR=other/.git git checkout ", {"other-branch"}},
        {"git -C other --git-dir=inner/.git switch ", {"inner-branch"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto source = sourceAt(store, c.line);
        ASSERT_TRUE(source);
        EXPECT_EQ(names(run(*source, top.path())), c.values);
    }
}

// "git add " puts what there is to add first: the modified and the untracked file, each once,
// above the unchanged ones the folder listing offers.
TEST(ValueSources, GitAddListsChangedFilesFirst)
{
    if (runCommand("command -v git >/dev/null").exitCode != 0)
        GTEST_SKIP() << "git is not installed";
    const auto store = SpecStore::fromApplicationDirectory();
    ostrel::testsupport::TempDir repo{"ostrel-values-add"};
    const std::string in = "cd " + shellQuote(repo.path().string()) + " && ";
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "z.txt"})
        std::ofstream(repo / name) << "one\n";
    ASSERT_EQ(runCommand(in + "git init -q -b main . && git add . && git -c user.name=t -c user.email=t@t commit -q -m one")
                  .exitCode,
              0);
    std::ofstream(repo / "z.txt") << "two\n";
    std::ofstream(repo / "new.txt") << "new\n";

    const auto host = std::make_shared<FolderHost>();
    host->root = repo.path();
    CompletionEngine engine(store, host);
    const auto result = engine.complete(at("git add "));
    ASSERT_TRUE(result.dynamic);
    const auto source = ValueSources::find(*result.dynamic);
    ASSERT_TRUE(source);
    const auto values = run(*source, repo.path());
    EXPECT_EQ(names(values), (std::vector<std::string>{"new.txt", "z.txt"}));
    const auto joined = engine.resolve(engine.withValues(result, values, ShellKind::posix), {});
    std::vector<std::string> files;
    for (const auto& s : joined.suggestions)
        if (s.kind == SuggestionKind::file || s.kind == SuggestionKind::argument)
            files.push_back(toUtf8(s.text));
    EXPECT_EQ(files, (std::vector<std::string>{"new.txt", "z.txt", "a.txt", "b.txt", "c.txt", "d.txt"}));
}

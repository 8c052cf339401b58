#include "OstrelComplete/Specs/SpecStore.h"
#include "OstrelComplete/Specs/SpecWalker.h"
#include "OstrelComplete/Specs/TextDistance.h"

#include <gtest/gtest.h>

using namespace ostrel::complete;

namespace {

const char* const Specs[] = {
    R"({"name": "tool", "options": [
        {"name": ["-v", "--verbose"]}, {"name": "-o", "args": [{}]}, {"name": "-x"},
        {"name": "-f", "args": [{"name": "file"}]}, {"name": "--files", "args": [{"isVariadic": true}]},
        {"name": "-m", "args": [{"isOptional": true, "suggestions": ["a", "b"]}]},
        {"name": "-g", "args": [{"isOptional": true, "generator": true}]},
        {"name": "-a", "exclusiveOn": ["-b"]}, {"name": "-b"},
        {"name": "-X", "dependsOn": ["y", "--yes", "-y"]}, {"name": ["-y", "--yes"]},
        {"name": "--level", "isPersistent": true, "args": [{"name": "level"}]},
        {"name": "--hidden-one", "hidden": true}],
      "subcommands": [
        {"name": "sub", "args": [{"name": "target"}],
         "options": [{"name": "--continue"}, {"name": "--only-sub", "args": [{"name": "n"}]}]},
        {"name": ["r", "--remote"], "args": [{"name": "[opt]"}]}]})",
    R"({"name": "git", "options": [{"name": "-C", "args": [{}]}],
      "subcommands": [{"name": "commit", "options": [{"name": ["-m", "--message"], "args": [{"name": "msg"}]}]},
                      {"name": "checkout"}, {"name": "secret", "hidden": true}]})",
    R"({"name": "copy", "args": [{"name": "source"}, {"name": "destination"}]})",
    R"({"name": "copyf", "args": [{"name": "source"}, {"name": "destination", "template": "filepaths"}]})",
    R"({"name": "need", "options": [{"name": ["--name"], "isRequired": true, "args": [{"name": "name"}]},
                                    {"name": "--other"}]})",
    R"({"name": "tar", "options": [{"name": "x"}, {"name": "z"}, {"name": "f", "args": [{"name": "archive"}]},
                                   {"name": "-x"}, {"name": "-v"}, {"name": "-f", "args": [{"name": "archive"}]}],
      "args": [{"name": "files", "isVariadic": true, "isOptional": true}]})",
    R"({"name": "sudo", "options": [{"name": "-u", "args": [{"name": "user"}]}],
      "args": [{"name": "command", "isCommand": true}],
      "parserDirectives": {"optionsMustPrecedeArguments": true}})",
    R"({"name": "make", "options": [{"name": "-j", "args": [{"isOptional": true}]}]})",
    R"({"name": "gen", "generator": true, "options": [{"name": "-k"}]})",
    R"({"name": "mode", "requiresSubcommand": true, "subcommands": [{"name": "on"}, {"name": "off"}]})",
};

std::shared_ptr<InMemorySpecProvider> provider()
{
    auto p = std::make_shared<InMemorySpecProvider>();
    for (const char* json : Specs)
        p->addJson(json);
    return p;
}

struct Walk {
    std::shared_ptr<InMemorySpecProvider> specs = provider();
    ParsedLine parsed;
    std::unique_ptr<SpecWalker> walker;

    // Walks the last top-level segment, the way validation walks each one.
    Walk(const char* line, bool strict, bool finish = true)
    {
        parsed = ShellParser::parse(fromUtf8(line), ShellKind::posix);
        walker = std::make_unique<SpecWalker>(*specs, ShellKind::posix, strict);
        const auto segment = parsed.topLevel().back();
        for (const auto& word : segment->words())
            walker->consume(word);
        if (finish)
            walker->finish(*segment);
    }
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        for (const auto& problem : walker->problems)
            out.push_back(toUtf8(problem.message));
        return out;
    }
    std::vector<std::string> used() const
    {
        std::vector<std::string> out;
        for (const auto& entry : walker->used)
            out.push_back(toUtf8(entry->nameUsed) + (entry->hasValue ? "=" : ""));
        return out;
    }
};

using Messages = std::vector<std::string>;

} // namespace

TEST(SpecWalker, ProblemMessages)
{
    struct Case { const char* line; Messages relaxed; Messages strict; };
    const Case cases[] = {
        {"tool -o", {"`tool -o` needs a value."}, {"`tool -o` needs a value."}},
        {"tool -f", {"`tool -f` needs a file (file)."}, {"`tool -f` needs a file (file)."}},
        {"tool -o file", {}, {}},
        {"tool --verbose=1", {}, {"`--verbose` does not take a value."}},
        {"tool sub --verbos x", {"`tool sub` has no option `--verbos`. Did you mean `--verbose`?"},
         {"`tool sub` has no option `--verbos`. Did you mean `--verbose`?"}},
        {"tool sub -q x", {}, {"`tool sub` has no option `-q`."}},
        {"tool --hidden-on", {}, {"`tool` has no option `--hidden-on`."}},
        {"tool --$OPT --* -5 -0.5 -.5 sub x", {}, {}},
        {"make -5x", {}, {"`make` has no option `-5x`."}},
        {"gen -q", {}, {}},
        {"copy -q a b", {}, {}},
        {"git comit", {"`git` has no subcommand `comit`. Did you mean `commit`?"},
         {"`git` has no subcommand `comit`. Did you mean `commit`?"}},
        {"git xyz", {"`git` has no subcommand `xyz`."}, {"`git` has no subcommand `xyz`."}},
        {"git secre", {"`git` has no subcommand `secre`."}, {"`git` has no subcommand `secre`."}},
        {"git 'comit'", {}, {}},
        {"git $cmd", {}, {}},
        {"git --bogus comit", {}, {"`git` has no option `--bogus`."}},
        {"tool sub", {"`tool sub` needs a value: target."}, {"`tool sub` needs a value: target."}},
        {"cat x | tool sub", {}, {}},
        {"tool sub < in", {}, {}},
        {"tool sub --continue", {}, {}},
        {"tool --remote", {}, {}},
        {"copy", {}, {}},
        {"copy a", {"`copy` needs a value: destination."}, {"`copy` needs a value: destination."}},
        {"copyf a", {"`copyf` needs a file (destination)."}, {"`copyf` needs a file (destination)."}},
        {"mode", {"`mode` needs a subcommand."}, {"`mode` needs a subcommand."}},
        {"mode on", {}, {}},
        {"tool -a -b", {"`-b` cannot be used together with `-a`."}, {"`-b` cannot be used together with `-a`."}},
        {"tool -b -a", {"`-a` cannot be used together with `-b`."}, {"`-a` cannot be used together with `-b`."}},
        {"tool -a -b -a", {"`-b` cannot be used together with `-a`.", "`-a` cannot be used together with `-b`."},
         {"`-b` cannot be used together with `-a`.", "`-a` cannot be used together with `-b`."}},
        {"tool -X", {"`-X` only works together with `--yes`."}, {"`-X` only works together with `--yes`."}},
        {"tool -X -y", {}, {}},
        {"need", {"`need` needs `--name` <name>."}, {"`need` needs `--name` <name>."}},
        {"need --name x", {}, {}},
        {"need < names.txt", {}, {}},
        {"sudo --bogus -u root git comit", {"`git` has no subcommand `comit`. Did you mean `commit`?"},
         {"`sudo` has no option `--bogus`.", "`git` has no subcommand `comit`. Did you mean `commit`?"}},
        {"unknown --whatever x", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Walk(c.line, false).messages(), c.relaxed);
        EXPECT_EQ(Walk(c.line, true).messages(), c.strict);
    }
}

TEST(SpecWalker, ProblemsCarrySpansKindsAndSuggestions)
{
    const Walk exclusive("tool -a -b", true);
    ASSERT_EQ(exclusive.walker->problems.size(), 1u);
    EXPECT_EQ(exclusive.walker->problems[0].kind, ProblemKind::exclusiveOptions);
    EXPECT_EQ(exclusive.walker->problems[0].severity, ProblemSeverity::error);
    EXPECT_EQ(exclusive.walker->problems[0].range, (TextSpan{8, 10}));
    const Walk typo("git comit", false);
    ASSERT_EQ(typo.walker->problems.size(), 1u);
    EXPECT_EQ(typo.walker->problems[0].suggestion, u"commit");
    EXPECT_EQ(typo.walker->problems[0].range, (TextSpan{4, 9}));
    const Walk missing("tool sub", false);
    EXPECT_EQ(missing.walker->problems.at(0).range, (TextSpan{5, 8}));   // the subcommand word
    EXPECT_EQ(missing.walker->problems.at(0).suggestion, std::nullopt);
}

TEST(SpecWalker, CommandPosition)
{
    struct Case { const char* line; const char* commandName; std::vector<Text> path; bool unknown; };
    const Case cases[] = {
        {"FOO=1 BAR=2 make -j4", "make", {u"make"}, false},
        {"'FOO=1' make", "FOO=1", {u"FOO=1"}, true},
        {"then make", "make", {u"make"}, false},
        {"! { make", "make", {u"make"}, false},
        {"case x", "case", {u"case"}, true},
        {"nohup make all", "make", {u"make"}, false},
        {"/usr/bin/git commit", "git", {u"git", u"commit"}, false},
        {"sudo FOO=1 make", "make", {u"make"}, false},
        {"sudo -u root git commit -m x", "git", {u"git", u"commit"}, false},
        {"tool r", "tool", {u"tool", u"--remote"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const Walk walk(c.line, false, false);
        EXPECT_EQ(toUtf8(walk.walker->commandName), c.commandName);
        EXPECT_EQ(walk.walker->path, c.path);
        EXPECT_EQ(walk.walker->unknownCommand, c.unknown);
        EXPECT_FALSE(walk.walker->atCommandPosition);
    }
}

TEST(SpecWalker, OptionsValuesAndClusters)
{
    struct Case { const char* line; std::vector<std::string> used; size_t positionals; bool pending; };
    const Case cases[] = {
        {"tool -o file", {"-o="}, 0, false},
        {"tool -o", {"-o"}, 0, true},
        {"tool -m c", {"-m"}, 1, false},
        {"tool -m a", {"-m="}, 0, false},
        {"tool -g anything", {"-g="}, 0, false},
        {"tool --files x y z -v", {"--files=", "-v"}, 0, false},
        {"tool --files x --level=3", {"--files=", "--level="}, 0, false},
        {"tool --files x -xv", {"--files=", "-x", "-v"}, 0, false},
        {"tool --files x y", {"--files="}, 0, true},
        {"tool -- -x --", {}, 2, false},
        {"tool -5", {}, 1, false},
        {"tool --only-sub=3", {"--only-sub="}, 0, false},   // a subcommand's option before it
        {"tar -xvf archive.tar", {"-x", "-v", "-f="}, 0, false},
        {"tar -xvfarchive.tar", {"-x", "-v", "-f="}, 0, false},
        {"tar xzf a.tgz", {"x", "z", "f="}, 0, false},
        {"tar a xzf", {}, 2, false},
        {"make -j4", {"-j="}, 0, false},
        {"git commit x y", {}, 2, false},
        {"tool sub --level 2 -v", {"--level=", "-v"}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const Walk walk(c.line, false, false);
        EXPECT_EQ(walk.used(), c.used);
        EXPECT_EQ(walk.walker->positionals.size(), c.positionals);
        EXPECT_EQ(walk.walker->pending != nullptr, c.pending);
    }
    const Walk afterDash("tool -- -x", false, false);
    EXPECT_TRUE(afterDash.walker->afterDoubleDash);
    const Walk inherited("tool sub --level 2", false, false);
    ASSERT_EQ(inherited.walker->optionsInScope().size(), 3u);   // sub's two, then tool's persistent one
    EXPECT_EQ(inherited.walker->optionsInScope()[2]->name(), u"--level");
    EXPECT_EQ(inherited.walker->inheritedOptions().size(), 12u);
    EXPECT_TRUE(inherited.walker->isUsed(*inherited.walker->optionsInScope()[2]));
}

TEST(SpecWalker, StaticRules)
{
    struct Name { const char16_t* in; ShellKind shell; const char16_t* out; };
    for (const auto& c : {Name{u"/usr/bin/git", ShellKind::posix, u"git"},
                          Name{u"C:\\Tools\\Git.EXE", ShellKind::powerShell, u"git"},
                          Name{u"C:\\Tools\\Git.EXE", ShellKind::posix, u"Git"}, Name{u"tools/", ShellKind::posix, u"tools/"},
                          Name{u".exe", ShellKind::posix, u""}, Name{u"run.Exe", ShellKind::posix, u"run"}}) {
        SCOPED_TRACE(toUtf8(c.in));
        EXPECT_EQ(SpecWalker::normalizeCommandName(c.in, c.shell), c.out);
    }
    struct Assignment { const char16_t* word; bool is; };
    for (const auto& c : {Assignment{u"A=", true}, Assignment{u"=x", false}, Assignment{u"1A=x", false},
                          Assignment{u"A-B=x", false}, Assignment{u"AB", false}, Assignment{u"\u00c9_1=x", true},
                          Assignment{u"_=1", true}, Assignment{u"a\U0001F600=1", false}}) {
        SCOPED_TRACE(toUtf8(c.word));
        EXPECT_EQ(SpecWalker::isAssignment(c.word), c.is);
    }
}

TEST(TextDistance, OptimalStringAlignmentAndNearest)
{
    struct Case { const char16_t* a; const char16_t* b; int64_t limit; int64_t distance; };
    for (const auto& c : {Case{u"ab", u"ba", 5, 1}, Case{u"ca", u"abc", 5, 3} /* true Damerau-Levenshtein: 2 */,
                          Case{u"kitten", u"sitting", 2, 3}, Case{u"kitten", u"sitting", 5, 3},
                          Case{u"abc", u"", 1, 3}, Case{u"", u"abcd", 0, 4}, Case{u"same", u"same", 0, 0},
                          Case{u"abcdef", u"badcfe", 9, 3}}) {
        SCOPED_TRACE(toUtf8(c.a) + " / " + toUtf8(c.b));
        EXPECT_EQ(TextDistance::levenshtein(c.a, c.b, c.limit), c.distance);
    }
    EXPECT_EQ(TextDistance::nearest(u"--ab", {u"--ab", u"--ac"}), std::nullopt);
    EXPECT_EQ(TextDistance::nearest(u"--abc", {u"--abe", u"--abd"}), u"--abd");
    EXPECT_EQ(TextDistance::nearest(u"--abcd", {u"--abxy"}), std::nullopt);   // two edits need five units
    EXPECT_EQ(TextDistance::nearest(u"--abcde", {u"--abxye"}), u"--abxye");
    EXPECT_EQ(TextDistance::nearest(u"comit", {u"checkout", u"commit", u"comet"}), u"comet");
    EXPECT_EQ(TextDistance::nearest(u"xyz", {}), std::nullopt);
}

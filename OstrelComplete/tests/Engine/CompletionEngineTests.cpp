#include "EngineFixture.h"

#include "OstrelPlatform/Error.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace enginetest;
using ostrel::platform::CancelSource;

namespace {

struct Tree {
    ostrel::testsupport::TempDir dir{"ostrel-engine"};
    Tree()
    {
        for (const char* folder : {"src", "naïve", ".config", "src/deep"})
            std::filesystem::create_directory(dir / folder);
        for (const char* file : {".hidden", "-rf", "my file", "it's", "b", "a", "Readme.md", "src/main.c", "src/it's",
                                 "ctl\x01name", "del\x7f", "c1\xc2\x85name"})
            std::ofstream(dir / file) << "x";
        std::filesystem::create_directory_symlink(dir / "src", dir / "link-to-src");
    }
};

std::shared_ptr<FolderHost> hostOver(const std::filesystem::path& root)
{
    auto host = std::make_shared<FolderHost>();
    host->root = root;
    return host;
}

} // namespace

TEST(CompletionEngine, GivesNothingWhereItMustNot)
{
    CompletionEngine engine(specs(), std::make_shared<FolderHost>());
    struct Case { const char* name; CompletionContext context; };
    CompletionContext blank = at("   "), alternate = at("git "), password = at("git "), comment = at("ls # git co");
    alternate.isAlternateScreen = true;
    password.isPasswordPrompt = true;
    for (const auto& c : {Case{"blank", blank}, Case{"alternate screen", alternate},
                          Case{"password prompt", password}, Case{"comment", comment}}) {
        SCOPED_TRACE(c.name);
        const auto result = engine.complete(c.context);
        EXPECT_TRUE(result.suggestions.empty());
        EXPECT_EQ(result.token, TextSpan{});
        EXPECT_TRUE(result.isComplete());
        EXPECT_FALSE(result.dynamic);
    }
    EXPECT_FALSE(CompletionEngine::shouldSuggest(blank));
    blank.explicitlyInvoked = true;
    EXPECT_TRUE(CompletionEngine::shouldSuggest(blank));
    // Before the comment the line still completes.
    EXPECT_TRUE(has(engine.complete(at("git co # x", 6)).suggestions, "commit"));
}

TEST(CompletionEngine, CompletesAtTheCursorAndReplacesTheWholeWord)
{
    CompletionEngine engine(specs());
    for (const int64_t cursor : {-1, -7, 6, 99}) {
        SCOPED_TRACE(cursor);
        const auto result = engine.complete(at("git co", cursor));
        EXPECT_EQ(result.token, (TextSpan{4, 6}));
        EXPECT_EQ(find(result.suggestions, "commit").score, 90);
    }
    // Inside "comit": matching uses "co", the replaced span is the whole word.
    const auto inside = engine.complete(at("git comit -m x", 6));
    EXPECT_EQ(inside.token, (TextSpan{4, 9}));
    EXPECT_EQ(find(inside.suggestions, "commit").replace, (TextSpan{4, 9}));
    EXPECT_FALSE(has(inside.suggestions, "checkout"));
    EXPECT_EQ(inside.commandPath, std::vector<Text>{u"git"});
}

TEST(SuggestionSources, TextsKindsAndScores)
{
    CompletionEngine engine(specs());
    struct Case {
        const char* line;
        const char* text;
        SuggestionKind kind;
        double score;
        const char* display = nullptr;
        bool keepOpen = false;
    };
    const Case cases[] = {
        {"git", "git", SuggestionKind::command, 75},
        {"git", "gitk", SuggestionKind::command, 69.75},
        {"gi", "git", SuggestionKind::command, 69.75},
        {"gI", "git", SuggestionKind::command, 65.75},
        {"gim", "Gimp", SuggestionKind::command, 65.75},
        {"git ", "commit", SuggestionKind::subcommand, 80},
        {"git ", "stash", SuggestionKind::subcommand, 50},
        {"git ", "--no-pager", SuggestionKind::option, 40},
        {"git co", "commit", SuggestionKind::subcommand, 90},
        {"git commit", "commit", SuggestionKind::subcommand, 95},
        {"git Co", "commit", SuggestionKind::subcommand, 86},
        {"git commit -", "-m", SuggestionKind::option, 100, "-m, --message <msg>"},
        {"git commit -", "--signoff", SuggestionKind::option, 103},
        {"git commit -", "--amend", SuggestionKind::option, 70},
        {"git commit -", "-C", SuggestionKind::option, 100, "-C <dir>"},
        {"git commit --message", "--message", SuggestionKind::option, 105},
        {"git commit --cle", "--cleanup=", SuggestionKind::option, 100, "--cleanup=<mode>", true},
        {"git commit ", "--cleanup=", SuggestionKind::option, 40, "--cleanup=<mode>", true},
        {"git commit ", "--message", SuggestionKind::option, 40},
        {"git commit --cleanup=", "--cleanup=strip", SuggestionKind::argument, 85, "strip"},
        {"git commit --cleanup=w", "--cleanup=whitespace", SuggestionKind::argument, 95, "whitespace"},
        {"git commit --cleanup=sc", "--cleanup=scissors", SuggestionKind::argument, 95},
        {"mode ", "fast", SuggestionKind::argument, 85},
        {"mode ", "faster", SuggestionKind::argument, 85, "Faster"},
        {"mode ", "slow", SuggestionKind::argument, 85, "Slow mode"},
        {"mode ", "auto", SuggestionKind::argument, 80},
        {"mode F", "faster", SuggestionKind::argument, 95},
        {"mode F", "fast", SuggestionKind::argument, 91},
        {"mode fast", "fast", SuggestionKind::argument, 100},
        {"mode o", "off", SuggestionKind::argument, 90},
        {"sudo gi", "git", SuggestionKind::command, 69.75},
        {"sudo -u root git co", "commit", SuggestionKind::subcommand, 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " -> " + c.text);
        const auto result = engine.complete(at(c.line));
        const Suggestion& s = find(result.suggestions, c.text);
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_DOUBLE_EQ(s.score, c.score);
        EXPECT_EQ(s.keepOpen, c.keepOpen);
        EXPECT_EQ(s.replace, result.token);
        if (c.display) {
            EXPECT_EQ(toUtf8(s.display), c.display);
        }
    }

    struct Absent { const char* line; const char* text; };
    const Absent absent[] = {
        {"git ", "internal"},                  // hidden subcommand
        {"git commit -", "--no-pager"},        // the command above's own option
        {"git commit --", "--no-pager"},
        {"git commit -", "--secret"},          // hidden option
        {"git commit -a -", "--all"},          // used, not repeatable
        {"git commit -a -", "--only"},         // excluded by a used option
        {"git commit --only -", "-a"},         // excludes a used option
        {"git commit --cleanup=", "--cleanup=scissors"},   // hidden until typed
        {"mode ", "off"},
        {"git commit -", "commit"},
        {"git c/", "commit"},
        {"x/gi", "git"},
    };
    for (const auto& c : absent) {
        SCOPED_TRACE(std::string(c.line) + " without " + c.text);
        EXPECT_FALSE(has(engine.complete(at(c.line)).suggestions, c.text));
    }
    EXPECT_TRUE(has(engine.complete(at("git commit -m x -")).suggestions, "-m"));   // repeatable
    // Options start at 40, so they come after subcommands with an empty prefix.
    const auto gitSpace = texts(engine.complete(at("git ")).suggestions);
    EXPECT_EQ(gitSpace.front(), "commit");
    EXPECT_EQ(gitSpace[3], "stash");
    EXPECT_EQ(gitSpace.back(), "--bare");
}

TEST(SuggestionSources, Details)
{
    CompletionEngine engine(specs());
    const auto git = engine.complete(at("git "));
    EXPECT_EQ(toUtf8(find(git.suggestions, "commit").detail.value_or(u"")),
              "Usage: commit [options] [<pathspec...>]\n<pathspec>: paths to commit\n7 options; type - to see them.");
    EXPECT_EQ(toUtf8(find(git.suggestions, "status").detail.value_or(u"")), "Usage: status [subcommand]\n1 subcommand.");
    EXPECT_EQ(toUtf8(find(git.suggestions, "checkout").detail.value_or(u"")), "Usage: checkout <branch>");
    const auto options = engine.complete(at("git commit -"));
    EXPECT_EQ(toUtf8(find(options.suggestions, "-m").detail.value_or(u"")),
              "Takes a <msg>: The message\nCan be given more than once.");
    EXPECT_EQ(toUtf8(find(options.suggestions, "--cleanup=").detail.value_or(u"")),
              "Takes a <mode>\nChoices: strip, whitespace, verbatim, scissors");
    EXPECT_EQ(toUtf8(find(options.suggestions, "--signoff").detail.value_or(u"")), "Required.");
    EXPECT_FALSE(find(options.suggestions, "--only").detail);
}

TEST(SuggestionSources, PathsAndDynamicArguments)
{
    Tree tree;
    auto host = hostOver(tree.dir.path());
    CompletionEngine engine(specs(), host);
    struct Case {
        const char* line;
        bool lookup;
        bool foldersOnly;
        std::optional<DynamicArgument> dynamic;
    };
    const Case cases[] = {
        {"cd ", true, true, DynamicArgument{{u"cd"}, std::nullopt, u"folder", u""}},
        {"python3 s", true, false, DynamicArgument{{u"python3"}, std::nullopt, u"script", u"s"}},
        {"git checkout ma", false, false, DynamicArgument{{u"git", u"checkout"}, std::nullopt, u"branch", u"ma"}},
        {"git -C ", true, true, std::nullopt},   // an argument named "dir"
        {"ls ", true, false, std::nullopt},
        {"mode ./", false, false, std::nullopt},   // path-like, but the argument has fixed values
        {"unknown sr", true, false, std::nullopt},
        {"unknown -x", false, false, std::nullopt},
        {"sudo ./", true, false, std::nullopt},
        {"ec", false, false, std::nullopt},
        {"./", true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        host->asked.clear();
        const auto result = engine.complete(at(c.line));
        EXPECT_EQ(result.dynamic, c.dynamic);
        EXPECT_EQ(host->listings, 0);   // complete never lists
        ASSERT_EQ(result.pendingLookups.size(), c.lookup ? 1u : 0u);
        if (c.lookup) {
            const auto* lookup = dynamic_cast<const DirectoryLookup*>(result.pendingLookups.front().get());
            ASSERT_TRUE(lookup);
            EXPECT_EQ(lookup->foldersOnly, c.foldersOnly);
        }
    }
    // A redirect target looks up paths and walks nothing.
    const auto redirect = engine.complete(at("git status > "));
    EXPECT_EQ(redirect.pendingLookups.size(), 1u);
    EXPECT_TRUE(redirect.commandPath.empty());
    EXPECT_FALSE(has(redirect.suggestions, "commit"));
}

TEST(SuggestionSources, DirectoryEntriesAsSuggestions)
{
    Tree tree;
    CompletionEngine engine(specs(), hostOver(tree.dir.path()));
    const auto all = completeAndResolve(engine, at("ls "));
    // Folders first, then files, each ignoring case; no hidden entries, no names with controls.
    EXPECT_EQ(texts(all.suggestions), (std::vector<std::string>{"link-to-src/", "naïve/", "src/", "./-rf", "a", "b",
                                                                "it\\'s", "my\\ file", "Readme.md", "-a"}));
    EXPECT_EQ(displays(all.suggestions)[0], "link-to-src/");
    EXPECT_DOUBLE_EQ(all.suggestions[0].score, 76);
    EXPECT_DOUBLE_EQ(all.suggestions[2].score, 75.998);
    EXPECT_DOUBLE_EQ(all.suggestions[3].score, 73.997);
    EXPECT_EQ(all.suggestions[0].kind, SuggestionKind::folder);
    EXPECT_TRUE(all.suggestions[0].keepOpen);
    EXPECT_EQ(all.suggestions[3].kind, SuggestionKind::file);
    EXPECT_EQ(all.suggestions[3].display, u"-rf");
    EXPECT_FALSE(all.suggestions[3].keepOpen);
    EXPECT_EQ(all.suggestions[3].replace, (TextSpan{3, 3}));

    struct Case { const char* line; std::vector<std::string> texts; };
    const Case cases[] = {
        {"ls .", {".config/", ".hidden"}},
        {"ls .c", {".config/"}},
        {"ls read", {"Readme.md"}},                  // nothing exact, so ignoring case
        {"ls 'my", {"my\\ file"}},                  // the quote opens after the folder part: none
        {"ls 'src/m", {"'src/main.c'"}},             // a file closes the quote
        {"ls 'src/d", {"'src/deep/"}},               // a folder leaves it open
        {"ls 'src/it", {"'src/it'\\''s'"}},
        {"ls \"src/it", {"\"src/it's\""}},
        {"ls src/", {"src/deep/", "src/it\\'s", "src/main.c"}},
        {"ls ./-", {"./-rf"}},
        {"ls src/../sr", {"src/../src/"}},
        {"cd ", {"link-to-src/", "naïve/", "src/"}},
        {"git -C s", {"src/"}},
        {"git commit --cleanup=s", {"--cleanup=strip", "--cleanup=scissors"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(texts(completeAndResolve(engine, at(c.line)).suggestions), c.texts);
    }
}

TEST(CompletionEngine, OrdersDeduplicatesAndCapsKeepingHints)
{
    CompletionEngine engine(specs());
    CompletionResult result;
    Suggestion first{u"a", u"a", std::nullopt, std::nullopt, SuggestionKind::file, {}, 10};
    result.suggestions = {first};
    auto lookup = std::make_shared<DirectoryLookup>(u".", false, [](const std::vector<DirectoryEntry>&) {
        std::vector<Suggestion> more(4);
        more[0] = {u"a", u"a", std::nullopt, std::nullopt, SuggestionKind::file, {}, 99};      // same key: dropped
        more[1] = {u"a", u"a", std::nullopt, std::nullopt, SuggestionKind::folder, {}, 5};     // other kind: kept
        more[2] = {u"a", u"a", std::nullopt, std::nullopt, SuggestionKind::file, {}, 7, false, u"h1"};   // other host
        more[3] = {u"", u"Hint", std::nullopt, std::nullopt, SuggestionKind::hint, {}, -100};
        return more;
    });
    result.pendingLookups = {lookup, std::make_shared<DirectoryLookup>(u"x", false)};
    const auto applied = engine.applyLookup(result, *lookup, {});
    ASSERT_EQ(applied.suggestions.size(), 4u);
    EXPECT_DOUBLE_EQ(applied.suggestions[0].score, 10);
    EXPECT_EQ(applied.suggestions[1].hostId, Text(u"h1"));
    EXPECT_EQ(applied.suggestions[2].kind, SuggestionKind::folder);
    EXPECT_EQ(applied.suggestions[3].kind, SuggestionKind::hint);
    ASSERT_EQ(applied.pendingLookups.size(), 1u);
    EXPECT_NE(applied.pendingLookups.front(), lookup);

    // The cap keeps every hint: two hints and one ranked suggestion, then hints alone.
    auto host = std::make_shared<FolderHost>();
    for (int i = 0; i < 5; ++i)
        host->saved.push_back({fromUtf8("id" + std::to_string(i)), u"Box", fromUtf8("d" + std::to_string(i)), {}, 22, {}});
    for (const int max : {3, 2, 1}) {
        SCOPED_TRACE(max);
        CompletionOptions options;
        options.maxSuggestions = max;
        CompletionEngine capped(specs(), host, nullptr, nullptr, options);
        const auto out = capped.complete(at("rsync -a --delete src/ d")).suggestions;
        const std::vector<std::string> expected = max == 3
            ? std::vector<std::string>{"d0:", "Add --dry-run", "Trailing / on the source: its contents are copied"}
            : std::vector<std::string>{"Add --dry-run", "Trailing / on the source: its contents are copied"};
        std::vector<std::string> shown;
        for (const auto& s : out)
            shown.push_back(toUtf8(s.kind == SuggestionKind::hint ? s.display : s.text));
        EXPECT_EQ(shown, expected);
    }
}

// The listing is asked for the typed name, so it can match before it cuts; what it left out
// and what the cap on suggestions dropped are counted for the popup.
TEST(CompletionEngine, AsksForTheTypedNameAndCountsWhatWasLeftOut)
{
    struct Cutting final : CompletionHost {
        std::mutex lock;
        std::vector<std::pair<Text, Text>> asked;   // path, name prefix
        bool unread = false;
        DirectoryListing listDirectory(const ListingQuery& query, const CancelToken&) override
        {
            std::lock_guard guard(lock);
            asked.emplace_back(query.path, query.namePrefix);
            DirectoryListing listing{{{u"file-1", false}, {u"file-2", false}, {u"file-3", false}}, 50};
            listing.unfinished = unread;
            return listing;
        }
        std::vector<SavedHost> findSavedHosts(const Text&) override { return {}; }
        DirectoryListing listRemoteDirectory(const Text&, const ListingQuery&, const CancelToken&) override { return {}; }
    };
    auto host = std::make_shared<Cutting>();
    CompletionOptions options;
    options.maxSuggestions = 2;
    CompletionEngine engine(specs(), host, nullptr, nullptr, options);
    const auto out = completeAndResolve(engine, at("ls 'my dir'/fi"));
    EXPECT_EQ(host->asked, (std::vector<std::pair<Text, Text>>{{u"my dir/", u"fi"}}));
    EXPECT_EQ(texts(out.suggestions), (std::vector<std::string>{"'my dir'/file-1", "'my dir'/file-2"}));
    EXPECT_EQ(out.unlisted, 51);
    EXPECT_FALSE(out.unfinished);
    EXPECT_EQ(completeAndResolve(CompletionEngine(specs(), host), at("ls fi")).unlisted, 50);
    // A folder not read to its end says so through the result: what it counted is not all.
    host->unread = true;
    EXPECT_TRUE(completeAndResolve(engine, at("ls 'my dir'/fi")).unfinished);
}

TEST(CompletionEngine, ResolvesLookupsTogetherInRequestOrder)
{
    Tree tree;
    std::filesystem::create_directory(tree.dir / "one");
    std::filesystem::create_directory(tree.dir / "two");
    std::ofstream(tree.dir / "one" / "x1") << "";
    std::ofstream(tree.dir / "two" / "x2") << "";
    auto host = hostOver(tree.dir.path());
    CompletionEngine engine(specs(), host);
    auto lookupOf = [](const char16_t* path) {
        return std::make_shared<DirectoryLookup>(path, false, [](const std::vector<DirectoryEntry>& entries) {
            std::vector<Suggestion> out;
            for (const auto& e : entries)
                out.push_back({e.name, e.name, std::nullopt, std::nullopt, SuggestionKind::file, {}, 1});
            return out;
        });
    };

    // Unchanged without lookups; without a host the lookups are dropped.
    const auto plain = engine.complete(at("git co"));
    EXPECT_EQ(texts(engine.resolve(plain, {}).suggestions), texts(plain.suggestions));
    CompletionResult pending;
    pending.suggestions = plain.suggestions;
    pending.pendingLookups = {lookupOf(u"one")};
    const auto noHost = CompletionEngine(specs()).resolve(pending, {});
    EXPECT_TRUE(noHost.isComplete());
    EXPECT_EQ(texts(noHost.suggestions), texts(plain.suggestions));

    // "one" finishes only after "two" has; the merge still follows request order.
    std::mutex lock;
    std::condition_variable changed;
    bool twoDone = false;
    host->beforeReturn = [&](const Text& path) {
        std::unique_lock guard(lock);
        if (path == u"two") {
            twoDone = true;
            changed.notify_all();
        } else {
            changed.wait(guard, [&] { return twoDone; });
        }
    };
    CompletionResult two;
    two.pendingLookups = {lookupOf(u"one"), lookupOf(u"two"), lookupOf(u"missing")};
    two.token = {1, 2};
    two.commandPath = {u"x"};
    const auto merged = engine.resolve(two, {});
    EXPECT_EQ(texts(merged.suggestions), (std::vector<std::string>{"x1", "x2"}));
    EXPECT_TRUE(merged.isComplete());
    EXPECT_EQ(merged.token, (TextSpan{1, 2}));
    EXPECT_EQ(merged.commandPath, std::vector<Text>{u"x"});

    // A failing listing gives nothing; the others still count.
    host->beforeReturn = {};
    host->failing = {u"one"};
    EXPECT_EQ(texts(engine.resolve(two, {}).suggestions), std::vector<std::string>{"x2"});
}

TEST(CompletionEngine, ResolveEndsOnCancellation)
{
    Tree tree;
    auto host = hostOver(tree.dir.path());
    host->blocking = {u".", u"src"};
    CompletionEngine engine(specs(), host);

    // complete() never waits for a listing.
    const auto result = engine.complete(at("ls "));
    ASSERT_EQ(result.pendingLookups.size(), 1u);
    EXPECT_EQ(host->listings, 0);

    // The caller cancels while the listing blocks.
    CancelSource source;
    std::thread canceller([&] {
        while (host->listings == 0)
            std::this_thread::yield();
        source.cancel();
    });
    EXPECT_THROW(engine.resolve(result, source.token()), ostrel::CancelledError);
    canceller.join();
    EXPECT_THROW(engine.completeAsync(at("ls "), source.token()), ostrel::CancelledError);

    // A listing cancelled inside the host cancels its blocked sibling too.
    struct SelfCancelling final : CompletionHost {
        std::shared_ptr<FolderHost> inner;
        DirectoryListing listDirectory(const ListingQuery& query, const CancelToken& cancel) override
        {
            if (query.path == u"gone")
                throw ostrel::CancelledError("cancelled inside");
            return inner->listDirectory(query, cancel);
        }
        std::vector<SavedHost> findSavedHosts(const Text&) override { return {}; }
        DirectoryListing listRemoteDirectory(const Text&, const ListingQuery&, const CancelToken&) override
        {
            return {};
        }
    };
    auto self = std::make_shared<SelfCancelling>();
    self->inner = host;
    CompletionEngine inside(specs(), self);
    CompletionResult both;
    both.pendingLookups = {std::make_shared<DirectoryLookup>(u"src", false, [](const auto&) {
                               return std::vector<Suggestion>{};
                           }),
                           std::make_shared<DirectoryLookup>(u"gone", false)};
    EXPECT_THROW(inside.resolve(both, {}), ostrel::CancelledError);

    // Released, the same listing resolves.
    host->release();
    EXPECT_FALSE(engine.completeAsync(at("ls "), {}).suggestions.empty());
}

TEST(SuggestionSources, HistoryAndSnippets)
{
    auto history = std::make_shared<HistoryRanker>();
    for (const char16_t* line : {u"git status", u"git status", u"git status", u"git stash", u"ls -la"})
        history->add(line, std::nullopt, 0);
    auto snippets = std::make_shared<SnippetLibrary>();
    snippets->add(std::make_shared<Snippet>(u"deploy", u"kubectl apply -f {{file}}", u"Roll out"));
    snippets->add(std::make_shared<Snippet>(u"dump", u"pg_dump {{db}}"));
    CompletionEngine engine(specs(), nullptr, history, snippets);

    const auto st = engine.complete(at("git st"));
    const Suggestion& status = find(st.suggestions, "git status");
    EXPECT_EQ(status.kind, SuggestionKind::history);
    EXPECT_EQ(status.description, Text(u"History, used 3 times"));
    EXPECT_EQ(status.replace, (TextSpan{0, 6}));
    EXPECT_DOUBLE_EQ(status.score, 50);
    EXPECT_EQ(find(st.suggestions, "git stash").description, Text(u"History"));
    EXPECT_DOUBLE_EQ(find(st.suggestions, "git stash").score, 49);

    EXPECT_FALSE(has(engine.complete(at("git status")).suggestions, "git status"));   // the line as typed
    EXPECT_TRUE(has(engine.complete(at("git st  ", 6)).suggestions, "git status"));
    EXPECT_FALSE(has(engine.complete(at("git st x", 6)).suggestions, "git status"));

    const auto d = engine.complete(at("d"));
    EXPECT_EQ(texts(d.suggestions), (std::vector<std::string>{"kubectl apply -f {{file}}", "pg_dump {{db}}"}));
    EXPECT_EQ(d.suggestions[0].display, u"deploy");
    EXPECT_EQ(d.suggestions[0].description, Text(u"Roll out"));
    EXPECT_EQ(d.suggestions[1].description, Text(u"pg_dump {{db}}"));
    EXPECT_DOUBLE_EQ(d.suggestions[1].score, 57);
    EXPECT_EQ(d.suggestions[0].replace, (TextSpan{0, 1}));
    for (const char* line : {"ls | d", "ls && d", "ls; d", "(d", "git d"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(has(engine.complete(at(line)).suggestions, "pg_dump {{db}}"));
    }

    // A blank line asked for: snippets and history only.
    auto blank = at("");
    blank.explicitlyInvoked = true;
    const auto asked = engine.complete(blank);
    ASSERT_FALSE(asked.suggestions.empty());
    for (const auto& s : asked.suggestions)
        EXPECT_TRUE(s.kind == SuggestionKind::snippet || s.kind == SuggestionKind::history) << toUtf8(s.text);

    CompletionOptions off;
    off.maxHistorySuggestions = 0;
    EXPECT_FALSE(has(CompletionEngine(specs(), nullptr, history, nullptr, off).complete(at("git st")).suggestions,
                     "git status"));
}

TEST(CompletionEngine, ValidatesEverySegmentSortedBySpan)
{
    CompletionEngine engine(specs());
    EXPECT_TRUE(engine.validate(u"  ", ShellKind::posix).empty());
    EXPECT_TRUE(engine.validate(u"git commit -m x --signoff", ShellKind::posix).empty());
    const auto problems = engine.validate(u"git comit && ls --nope; git commit --cleanup", ShellKind::posix);
    ASSERT_GE(problems.size(), 3u);
    for (size_t i = 1; i < problems.size(); ++i) {
        const auto& a = problems[i - 1].range;
        const auto& b = problems[i].range;
        EXPECT_TRUE(a.start < b.start || (a.start == b.start && a.end <= b.end)) << i;
    }
    EXPECT_EQ(problems.front().kind, ProblemKind::unknownSubcommand);
    EXPECT_EQ(problems.front().suggestion, Text(u"commit"));
    EXPECT_EQ(engine.lint(u"rm -rf /", ShellKind::posix), Linter::check(u"rm -rf /", ShellKind::posix));
}

#include "OstrelComplete/History/HistoryRanker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

using namespace ostrel::complete;
using namespace std::chrono_literals;

namespace {

const Date Now = Date{} + std::chrono::hours(24 * 365 * 50);

struct Fixture {
    Date now = Now;
    HistoryRanker ranker;
    explicit Fixture(HistoryRankerOptions options = {}) : ranker(options, [this] { return now; }) {}
    std::vector<Text> commands(const char16_t* typed, const std::optional<Text>& host = std::nullopt, int64_t max = 10)
    {
        std::vector<Text> out;
        for (const auto& match : ranker.rank(Text(typed), host, max))
            out.push_back(match.command);
        return out;
    }
};

} // namespace

TEST(HistoryRanker, WorkedExampleAndExitStatus)
{
    struct Case { std::optional<int64_t> exit; double score; };
    for (const auto& c : {Case{std::nullopt, 21.7549}, Case{1, 13.0529}, Case{127, 2.1755}, Case{130, 21.7549},
                          Case{0, 21.7549}}) {
        SCOPED_TRACE(c.exit ? std::to_string(*c.exit) : "none");
        Fixture f;
        const Date week = Now - std::chrono::seconds(604800);
        f.ranker.add({u"git status", u"h1", week - 1h, std::nullopt});
        f.ranker.add({u"git status", u"h1", week - 2h, std::nullopt});
        f.ranker.add({u"git status", std::nullopt, week, c.exit});
        const auto matches = f.ranker.rank(u"git st", u"h1", 5);
        ASSERT_EQ(matches.size(), 1u);
        EXPECT_NEAR(matches[0].score, c.score, 5e-5);
        EXPECT_EQ(matches[0].count, 3);
        EXPECT_TRUE(matches[0].usedOnCurrentHost);
        EXPECT_EQ(matches[0].lastUsed, week);
    }
}

TEST(HistoryRanker, MatchLevelsAndWholeCommands)
{
    Fixture f;
    for (const char16_t* command : {u"git status", u"Git stash", u"sudo git pull", u"legit", u"tail -f /var/log/syslog",
                                    u"git log", u"catalog", u"ls", u"ls -la"})
        f.ranker.add({command, std::nullopt, Now, std::nullopt});
    struct Case { const char16_t* typed; std::vector<Text> expected; };
    const Case cases[] = {
        {u"git", {u"git log", u"git status", u"Git stash", u"sudo git pull"}},
        {u"git status", {}},
        {u"GIT STATUS", {u"git status"}},
        {u"log", {u"git log", u"tail -f /var/log/syslog"}},
        {u"  ls ", {u"ls -la"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toUtf8(c.typed));
        EXPECT_EQ(f.commands(c.typed), c.expected);
    }
    EXPECT_EQ(HistoryRanker::matchScore(u"Git stash", u"GIT STASH", u"git", u"GIT"), 0.8);
    EXPECT_EQ(HistoryRanker::matchScore(u"sudo git pull", u"SUDO GIT PULL", u"git", u"GIT"), 0.3);
    EXPECT_EQ(HistoryRanker::matchScore(u"legit", u"LEGIT", u"git", u"GIT"), -1.0);
    // Nothing typed offers everything; ties go to the later use, then code-unit order.
    EXPECT_EQ(f.commands(u"", std::nullopt, 3), (std::vector<Text>{u"Git stash", u"catalog", u"git log"}));
    EXPECT_EQ(f.ranker.rank(std::nullopt, std::nullopt, 20).size(), 9u);
    EXPECT_TRUE(f.ranker.rank(u"git", std::nullopt, 0).empty());
}

TEST(HistoryRanker, RecordingKeepsTheNewestUse)
{
    Fixture f;
    f.ranker.add({u"  ls -la  ", u"h", Now, 2});
    f.ranker.add({u"ls -la", u"h", Now - 1h, 0});   // older: counts, changes neither date nor status
    f.ranker.add({u"   ", std::nullopt, Now, std::nullopt});
    EXPECT_EQ(f.ranker.count(), 1);
    auto match = f.ranker.rank(u"ls", u"h", 1).at(0);
    EXPECT_EQ(match.count, 2);
    EXPECT_EQ(match.lastUsed, Now);
    EXPECT_NEAR(match.score, (2 * std::log2(3) + 6 + 3 * std::log2(3) + 10) * 0.6, 1e-9);
    f.ranker.add({u"ls -la", std::nullopt, Now + 1s, std::nullopt});   // newer without status clears it
    match = f.ranker.rank(u"ls", u"h", 1).at(0);
    EXPECT_NEAR(match.score, 2 * 2 + 6 + 3 * std::log2(3) + 10, 1e-9);
    EXPECT_TRUE(f.ranker.remove(u" ls -la"));
    EXPECT_FALSE(f.ranker.remove(u"ls -la"));
    EXPECT_EQ(f.ranker.count(), 0);

    // A date at the clock's limit neither overflows nor outranks a fresh command.
    f.ranker.add({u"old", std::nullopt, Date::min(), std::nullopt});
    f.ranker.add({u"odd", std::nullopt, Now, std::nullopt});
    EXPECT_EQ(f.commands(u"o"), (std::vector<Text>{u"odd", u"old"}));
    EXPECT_TRUE(std::isfinite(f.ranker.rank(u"o", std::nullopt, 2).at(1).score));
}

TEST(HistoryRanker, TrimsTheLeastRecentlyUsed)
{
    HistoryRankerOptions options;
    options.capacity = 5;
    options.recencyHalfLife = 0;   // taken as one second
    Fixture f(options);
    f.ranker.add({u"c1", std::nullopt, Now - 10s, std::nullopt});
    f.ranker.add({u"c2", std::nullopt, Now - 20s, std::nullopt});
    f.ranker.add({u"c3", std::nullopt, Now - 20s, std::nullopt});
    f.ranker.add({u"c4", std::nullopt, Now - 5s, std::nullopt});
    for (int i = 0; i < 10; ++i)
        f.ranker.add({u"c4", std::nullopt, Now - 5s, std::nullopt});
    f.ranker.add({u"c5", std::nullopt, Now, std::nullopt});
    f.ranker.add({u"c6", std::nullopt, Now, std::nullopt});   // the sixth removes c2, the earlier of the oldest
    EXPECT_EQ(f.ranker.count(), 5);
    // c4's eleven uses do not outweigh five seconds of one-second half-lives.
    EXPECT_EQ(f.commands(u"c"), (std::vector<Text>{u"c5", u"c6", u"c4", u"c1", u"c3"}));
    f.ranker.add({u"c7", std::nullopt, Now, std::nullopt});   // then c3
    EXPECT_EQ(f.commands(u"c3"), std::vector<Text>{});
    const auto c1 = f.ranker.rank(u"c1x", std::nullopt, 1);
    EXPECT_TRUE(c1.empty());
    EXPECT_NEAR(f.ranker.rank(u"c", std::nullopt, 5).at(4).score, 2 + 6 * std::exp2(-10) + 10, 1e-9);

    HistoryRankerOptions big;
    Fixture g(big);
    for (int i = 0; i < 20001; ++i)
        g.ranker.add({fromUtf8("cmd " + std::to_string(i)), std::nullopt, Now + std::chrono::seconds(i), std::nullopt});
    EXPECT_EQ(g.ranker.count(), 18001);
}

TEST(HistoryRanker, AddingAndRankingFromManyThreads)
{
    HistoryRanker ranker;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < 500; ++i) {
                if (t % 2)
                    ranker.add(fromUtf8("cmd " + std::to_string(i % 50)), fromUtf8(std::to_string(t)), 0);
                else
                    EXPECT_LE(ranker.rank(u"cmd", std::nullopt, 3).size(), 3u);
            }
        });
    go = true;
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(ranker.count(), 50);
    EXPECT_EQ(ranker.rank(u"cmd 1", std::nullopt, 100).size(), 10u);   // "cmd 1" itself is the whole text
}

// Ranking narrows the last typed text's matches while the text grows; a command added, removed
// or trimmed in between must still count, and a shorter or different text starts over from the
// commands where its first unit starts a word.
TEST(HistoryRanker, NarrowingFollowsChanges)
{
    HistoryRankerOptions options;
    options.capacity = 4;
    Fixture f(options);
    f.ranker.add({u"git status", std::nullopt, Now, std::nullopt});
    f.ranker.add({u"grep -rn x", std::nullopt, Now, std::nullopt});
    EXPECT_EQ(f.commands(u"g"), (std::vector<Text>{u"git status", u"grep -rn x"}));
    EXPECT_EQ(f.commands(u"gi"), std::vector<Text>{u"git status"});
    f.ranker.add({u"git log", std::nullopt, Now + 1s, std::nullopt});
    EXPECT_EQ(f.commands(u"git"), (std::vector<Text>{u"git log", u"git status"}));
    EXPECT_EQ(f.commands(u"gr"), std::vector<Text>{u"grep -rn x"});   // not an extension of "git"
    EXPECT_EQ(f.commands(u"x"), std::vector<Text>{u"grep -rn x"});    // after a word boundary
    EXPECT_EQ(f.commands(u"L"), std::vector<Text>{u"git log"});       // ignoring case
    EXPECT_TRUE(f.ranker.remove(u"grep -rn x"));
    EXPECT_EQ(f.commands(u"gre"), std::vector<Text>{});
    EXPECT_EQ(f.commands(u"x"), std::vector<Text>{});
    f.ranker.add({u"grep -v y", std::nullopt, Now + 2s, std::nullopt});
    EXPECT_EQ(f.commands(u"grep"), std::vector<Text>{u"grep -v y"});
    f.ranker.add({u"ls", std::nullopt, Now + 3s, std::nullopt});
    f.ranker.add({u"grep -c z", std::nullopt, Now + 4s, std::nullopt});   // the fifth trims "git status"
    EXPECT_EQ(f.commands(u"grep "), (std::vector<Text>{u"grep -c z", u"grep -v y"}));
    EXPECT_EQ(f.commands(u"git"), std::vector<Text>{u"git log"});
    EXPECT_EQ(f.commands(u"s"), std::vector<Text>{}) << "the trimmed command's words are gone";
    EXPECT_EQ(f.commands(u"l"), (std::vector<Text>{u"ls", u"git log"}));
    f.ranker.clear();
    EXPECT_EQ(f.commands(u"git "), std::vector<Text>{});
}

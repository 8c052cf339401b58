// The staging list: replacing in place, undo and clear, and a batch applied on workers with
// failures, cancellations and changes staged again while their step runs.

#include "OstrelAppCore/People/PendingChanges.h"
#include "OstrelData/SupabaseError.h"
#include "OstrelPlatform/Error.h"
#include "OstrelPlatform/MainQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace ostrel;
using namespace ostrel::core;
using namespace std::chrono_literals;
using platform::MainQueue;

namespace {

std::vector<std::string> keys(const PendingChanges& list)
{
    std::vector<std::string> out;
    for (const auto& change : list.all())
        out.push_back(change.key);
    return out;
}

struct Applied {
    bool done = false;
    std::vector<PendingChanges::Failure> failures;
};

void applyAndWait(PendingChanges& list, Applied& applied)
{
    list.applyAll([](const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return std::string("explained: ") + e.what();
        }
    }, [&](std::vector<PendingChanges::Failure> failures) {
        applied.failures = std::move(failures);
        applied.done = true;
    });
    ASSERT_TRUE(MainQueue::runUntil([&] { return applied.done; }, 10s));
}

} // namespace

TEST(PendingChanges, StagingReplacesInPlaceAndTellsEachChange)
{
    PendingChanges list;
    int told = 0;
    list.changed = [&] { ++told; };
    list.set("role:a", "Ann becomes Admin", std::string("admin"), [] {});
    list.set("suspend:b", "Suspend Bob", true, [] {});
    list.set("role:a", "Ann becomes Owner", std::string("owner"), [] {});
    EXPECT_EQ(told, 3);
    EXPECT_EQ(keys(list), (std::vector<std::string>{"role:a", "suspend:b"}));
    EXPECT_EQ(list.all()[0].description, "Ann becomes Owner");
    EXPECT_EQ(list.state<std::string>("role:a"), "owner");
    EXPECT_EQ(list.state<int>("role:a"), std::nullopt);   // another type
    EXPECT_EQ(list.state<bool>("suspend:b"), true);
    EXPECT_FALSE(list.has("nothing"));
    EXPECT_EQ(list.state<bool>("nothing"), std::nullopt);

    EXPECT_FALSE(list.undo("nothing"));
    EXPECT_EQ(told, 3);
    EXPECT_TRUE(list.undo("suspend:b"));
    EXPECT_EQ(told, 4);
    list.clear();
    list.clear();
    EXPECT_EQ(told, 5);
    EXPECT_EQ(list.count(), 0u);
}

TEST(PendingChanges, ABatchKeepsWhatFailedOrWasCancelled)
{
    PendingChanges list;
    int told = 0;
    list.changed = [&] { ++told; };
    std::vector<std::string> ran;
    std::mutex ranLock;
    auto step = [&](std::string name, std::function<void()> then = {}) {
        return [&, name, then] {
            {
                std::lock_guard lock(ranLock);
                ran.push_back(name);
            }
            if (then)
                then();
        };
    };
    list.set("one", "First", {}, step("one"));
    list.set("two", "Second", {}, step("two", [] { throw data::SupabaseError("Refused.", 403, "42501"); }));
    list.set("three", "Third", {}, step("three", [] { throw CancelledError("cancelled"); }));
    list.set("four", "Fourth", {}, step("four"));
    told = 0;
    Applied applied;
    applyAndWait(list, applied);
    EXPECT_EQ(ran, (std::vector<std::string>{"one", "two", "three", "four"}));
    EXPECT_EQ(keys(list), (std::vector<std::string>{"two", "three"}));
    ASSERT_EQ(applied.failures.size(), 1u);
    EXPECT_EQ(applied.failures[0].change.key, "two");
    EXPECT_EQ(applied.failures[0].text, "explained: Refused.");
    EXPECT_EQ(told, 1);   // once, at the end

    // An empty batch still tells once.
    PendingChanges empty;
    int emptyTold = 0;
    empty.changed = [&] { ++emptyTold; };
    Applied none;
    applyAndWait(empty, none);
    EXPECT_TRUE(none.failures.empty());
    EXPECT_EQ(emptyTold, 1);
}

TEST(PendingChanges, AChangeStagedAgainWhileItsStepRunsStaysStaged)
{
    PendingChanges list;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> started{false};
    list.set("role:a", "Ann becomes Admin", std::string("admin"), [&, released] {
        started = true;
        released.wait();
    });
    Applied applied;
    list.applyAll([](const std::exception_ptr&) { return std::string(); },
                  [&](std::vector<PendingChanges::Failure> failures) {
                      applied.failures = std::move(failures);
                      applied.done = true;
                  });
    ASSERT_TRUE(MainQueue::runUntil([&] { return started.load(); }, 10s));
    // The person changes their mind while the first step is on its way.
    list.set("role:a", "Ann becomes Operator", std::string("operator"), [] {});
    release.set_value();
    ASSERT_TRUE(MainQueue::runUntil([&] { return applied.done; }, 10s));
    ASSERT_EQ(list.count(), 1u);
    EXPECT_EQ(list.state<std::string>("role:a"), "operator");
}

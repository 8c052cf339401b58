#include "OstrelPlatform/Keychain.h"

#include "OstrelPlatform/Files.h"
#include "testsupport/Keyring.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <unistd.h>

using namespace ostrel;
using namespace ostrel::platform;
using ostrel::testsupport::Keyring;
using ostrel::testsupport::StubbornKeyring;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Keychain, SecretServiceItemsRoundTrip)
{
    Keyring::running();
    const Bytes secret = {0, 1, 2, 0xff, 0};   // raw bytes, zeros included
    Keychain::remove("ostrel.test", "round-trip");
    EXPECT_EQ(Keychain::find("ostrel.test", "round-trip").status, Keychain::Status::notFound);
    const Keychain::Added added = Keychain::add("ostrel.test", "round-trip", secret, "Ostrel test item");
    EXPECT_TRUE(added.ok);
    EXPECT_EQ(added.store, Keychain::Store::secretService);
    // A second add under the same names is refused, and the first item stays as it was: the
    // Secret Service's own store would have replaced it.
    EXPECT_FALSE(Keychain::add("ostrel.test", "round-trip", asBytes("other"), "Ostrel test item").ok);
    const Keychain::Lookup found = Keychain::find("ostrel.test", "round-trip");
    EXPECT_EQ(found.status, Keychain::Status::found);
    EXPECT_EQ(found.store, Keychain::Store::secretService);
    EXPECT_EQ(found.data, secret);
    EXPECT_EQ(Keychain::find("ostrel.test", "other-account").status, Keychain::Status::notFound);
    Keychain::remove("ostrel.test", "round-trip");
    EXPECT_EQ(Keychain::find("ostrel.test", "round-trip").status, Keychain::Status::notFound);
}

TEST(Keychain, KeyFilesAreNeverReplacedAndStayInTheirFolder)
{
    Keyring::withoutKeyring();
    const fs::path folder = Keychain::keyFileFolder();
    struct Case { const char* service; const char* account; };
    const Case names[] = {{"ostrel.app", "local-store-key"}, {"../..", "a/b"}, {".hidden", "\xc3\xa9\n"}};
    for (const auto& n : names) {
        SCOPED_TRACE(n.service);
        EXPECT_EQ(Keychain::find(n.service, n.account).status, Keychain::Status::notFound);
        const Keychain::Added first = Keychain::add(n.service, n.account, asBytes("first"), "label");
        EXPECT_TRUE(first.ok);
        EXPECT_EQ(first.store, Keychain::Store::keyFile);
        EXPECT_FALSE(Keychain::add(n.service, n.account, asBytes("second"), "label").ok);
        const Keychain::Lookup found = Keychain::find(n.service, n.account);
        EXPECT_EQ(found.status, Keychain::Status::found);
        EXPECT_EQ(found.store, Keychain::Store::keyFile);
        EXPECT_EQ(toString(found.data), "first");
    }
    EXPECT_EQ(Files::modeOf(folder), 0700u);
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_EQ(Files::modeOf(entry.path()), 0600u) << entry.path();
        ++count;
    }
    EXPECT_EQ(count, std::size(names));   // no temporaries left, nothing written elsewhere
    for (const auto& n : names)
        Keychain::remove(n.service, n.account);
    EXPECT_TRUE(fs::is_empty(folder));
}

// A keyring daemon that never answers (stopped, stuck): each call gives up at its time limit as
// if refused, on a thread of the keyring's own, and while that call is still out the next ones
// fail at once without reaching the keyring; an interrupt (the quit signals) ends a wait at
// once. Once the keyring is back, calls go through again.
TEST(Keychain, AKeyringThatNeverAnswersIsGivenUpOnAtTheLimitOrAnInterrupt)
{
    Keychain::setTimeLimit(500ms);
    {
        StubbornKeyring stuck(StubbornKeyring::Answer::Never);
        auto first = std::async(std::launch::async, [] { return Keychain::find("ostrel.test", "stuck"); });
        ASSERT_EQ(first.wait_for(60s), std::future_status::ready) << "the call outlived its time limit";
        EXPECT_EQ(first.get().status, Keychain::Status::failed);
        const size_t reached = stuck.calls();
        EXPECT_GT(reached, 0u);
        EXPECT_FALSE(Keychain::add("ostrel.test", "stuck", asBytes("x"), "label").ok);
        EXPECT_EQ(Keychain::find("ostrel.test", "stuck").status, Keychain::Status::failed);
        EXPECT_EQ(stuck.calls(), reached) << "a call queued behind the one still out";
        EXPECT_FALSE(fs::exists(Keychain::keyFileFolder())) << "a late keyring is no absent one";
    }
    // Longer than libsecret's own wait for an answer: only the interrupt ends this one soon.
    Keychain::setTimeLimit(600s);
    {
        StubbornKeyring stuck(StubbornKeyring::Answer::Never);
        int quit[2];
        ASSERT_EQ(::pipe(quit), 0);
        Keychain::setInterrupt(quit[0]);
        // The call that was out comes back as the first stand-in goes; until then calls fail
        // at once without reaching this one.
        std::future<Keychain::Lookup> waiting;
        const auto until = std::chrono::steady_clock::now() + 30s;
        do {
            waiting = std::async(std::launch::async, [] { return Keychain::find("ostrel.test", "stuck"); });
            while (stuck.calls() == 0 && waiting.wait_for(10ms) == std::future_status::timeout) {
            }
        } while (stuck.calls() == 0 && std::chrono::steady_clock::now() < until);
        ASSERT_GT(stuck.calls(), 0u);
        ASSERT_EQ(::write(quit[1], "q", 1), 1);
        ASSERT_EQ(waiting.wait_for(15s), std::future_status::ready) << "the interrupt did not end the wait";
        EXPECT_EQ(waiting.get().status, Keychain::Status::failed);
        Keychain::setInterrupt(-1);
        ::close(quit[0]);
        ::close(quit[1]);
    }
    Keychain::setTimeLimit(Keychain::defaultTimeLimit);
    Keyring::running();
    // The call still out ends with its stand-in; then the keyring is asked again.
    Keychain::Status status = Keychain::Status::failed;
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         status != Keychain::Status::notFound && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms))
        status = Keychain::find("ostrel.test", "stuck").status;
    EXPECT_EQ(status, Keychain::Status::notFound);
}

// A keyring that opens its session and then holds the search: a lookup that may not ask the
// person (so no prompt of the keyring's can be up for it) is given up on at the plain limit, not
// given the person's time a prompt gets. Such lookups come from the main thread after a refusal.
TEST(Keychain, ALookupThatCannotAskIsNotGivenThePromptsTime)
{
    Keychain::setTimeLimit(500ms);
    {
        StubbornKeyring prompting(StubbornKeyring::Answer::Prompting);
        auto silent = std::async(std::launch::async, [] { return Keychain::find("ostrel.test", "held", Keychain::Ask::no); });
        // libsecret's own wait for an answer ends the call in 25 s.
        ASSERT_EQ(silent.wait_for(15s), std::future_status::ready) << "a lookup that cannot prompt waited as if it did";
        EXPECT_EQ(silent.get().status, Keychain::Status::failed);
        EXPECT_GT(prompting.held(), 0u);
    }
    Keychain::setTimeLimit(Keychain::defaultTimeLimit);
    Keyring::running();
    // The call given up on ends with its stand-in; then the keyring is asked again.
    Keychain::Status status = Keychain::Status::failed;
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         status != Keychain::Status::notFound && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms))
        status = Keychain::find("ostrel.test", "held").status;
    EXPECT_EQ(status, Keychain::Status::notFound);
}

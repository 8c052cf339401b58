#include "OstrelAppCore/Guide/GuideService.h"

#include "GuideFixtures.h"
#include "OstrelAppCore/Guide/GuideMessages.h"
#include "OstrelGit/UnixSocket.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace ostrel;
using namespace ostrel::core;
using namespace ostrel::core::testing;
using ai::JSON;
using ai::JSONObject;
using testsupport::runCommand;
using testsupport::shellQuote;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Checks `done` until it holds or the limit passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct AuditLine {
    std::string event;
    std::optional<std::string> target;
    std::string detail;
};

// A service on a socket of its own, recording its audit entries.
struct Fixture {
    testsupport::TempDir dir{"ostrel-guide"};
    std::string socket = (dir / "guide.sock").string();
    std::mutex mutex;
    std::condition_variable audited;
    std::vector<AuditLine> audits;
    std::shared_ptr<GuideService> service;

    explicit Fixture(double timeout = GuideService::defaultTimeout, double grace = GuideService::grace)
    {
        GuideService::Options options;
        options.socket = socket;
        options.timeout = timeout;
        options.grace = grace;
        options.audit = [this](const std::string& kind, const std::string& event, const std::optional<std::string>& target,
                               const std::optional<data::JSONValue>& detail) {
            EXPECT_EQ(kind, "guide");
            {
                std::lock_guard lock(mutex);
                audits.push_back({event, target, detail ? detail->text() : ""});
            }
            audited.notify_all();
        };
        service = std::make_shared<GuideService>(options);
    }
    std::vector<AuditLine> waitForAudits(size_t count)
    {
        std::unique_lock lock(mutex);
        audited.wait_for(lock, 10s, [&] { return audits.size() >= count; });
        return audits;
    }
    // The reply's messages, through the service's handler.
    std::vector<JSON> messages(const std::string& tool, const JSONObject& args = {})
    {
        const auto reply = service->handle(tool, args);
        EXPECT_TRUE(reply.ok);
        return JSON::parse(reply.text)->get("messages")->items();
    }
    std::vector<JSON> send(const std::string& message) { return messages("guide.message", {{"message", *JSON::parse(message)}}); }
};

std::string texts(const std::vector<JSON>& messages)
{
    std::string out;
    for (const auto& m : messages)
        out += (out.empty() ? "" : " ") + m.text();
    return out;
}

} // namespace

TEST(GuideService, AnswersEachRequestByTheTables)
{
    CatalogTable table;
    Fixture f;
    EXPECT_EQ(f.service->handle("guide.poll", {}), (ControlBridge::Reply{true, R"({"messages":[]})"}));
    EXPECT_EQ(texts(f.send(R"({"type":"hello"})")), R"({"type":"end","v":1,"reason":"noSession"})");
    const std::string unreadable = R"({"type":"end","v":1,"reason":"error","error":"Ostrel could not read the request."})";
    EXPECT_EQ(texts(f.messages("guide.other")), unreadable);
    EXPECT_EQ(texts(f.messages("guide.message", {{"message", JSON("hello")}})), unreadable);

    const GuideSession started = f.service->start(goodGuide());
    EXPECT_EQ(started.id, 1);
    EXPECT_EQ(started.status(), "Waiting for the browser extension.");
    EXPECT_THROW(f.service->start(goodGuide()), GuideStartError);
    EXPECT_EQ(texts(f.messages("guide.other")), unreadable);
    EXPECT_TRUE(f.service->current()->isRunning());

    const auto hello = f.send(R"({"type":"hello","v":1})");
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(*hello[0]["type"].str(), "guide");
    EXPECT_TRUE(hello[0]["step"].isNull());
    EXPECT_EQ(f.service->current()->status(), "Guide running.");

    EXPECT_EQ(texts(f.send(R"({"type":"guideRequest","service":"other","step":"open-tokens"})")),
              R"({"type":"end","v":1,"reason":"notStarted"})");
    EXPECT_EQ(f.service->current()->step, std::nullopt);
    EXPECT_EQ(*f.send(R"({"type":"guideRequest","service":"bank","step":"open-tokens"})")[0]["step"].str(), "open-tokens");
    EXPECT_EQ(*f.send(R"({"type":"guideRequest","service":"bank","step":"nowhere"})")[0]["step"].str(), "open-tokens");
    EXPECT_TRUE(f.send(R"({"type":"stepReached","service":"bank","step":"make-token"})").empty());
    EXPECT_EQ(f.service->current()->status(), "Step 3 of 3.");

    EXPECT_TRUE(f.send(R"({"type":"settingsReport","service":"bank","results":[{"rule":"scopes","status":"ok"},
        {"rule":"expiry","status":"tooBroad","names":["Never"]}]})").empty());
    EXPECT_EQ(f.service->current()->results,
              (std::vector<RuleResult>{{"scopes", "ok", {}}, {"expiry", "tooBroad", {"Never"}}}));
    f.send(R"({"type":"settingsReport","service":"bank","results":[{"rule":"expiry","status":"notSet"}]})");
    EXPECT_EQ(f.service->current()->results, (std::vector<RuleResult>{{"expiry", "notSet", {}}}));

    EXPECT_EQ(texts(f.send(R"({"type":"end","reason":"cancelled"})")), R"({"type":"end","v":1,"reason":"cancelled"})");
    EXPECT_EQ(f.service->current()->endedBecause, "cancelled");
    EXPECT_TRUE(f.messages("guide.poll").empty());
    EXPECT_EQ(texts(f.send(R"({"type":"hello"})")), R"({"type":"end","v":1,"reason":"noSession"})");
    f.service->end("finished");   // a second end changes nothing
    const auto audits = f.waitForAudits(2);
    ASSERT_EQ(audits.size(), 2u);
    EXPECT_EQ(audits[0].event, "guide.start");
    EXPECT_EQ(audits[0].target, "bank");
    EXPECT_EQ(audits[0].detail, R"({"sites":["*.bank.example","auth.example"],"lastChecked":"2026-06-01"})");
    EXPECT_EQ(audits[1].event, "guide.end");
    EXPECT_EQ(audits[1].detail, R"({"reason":"cancelled","seconds":0})");
}

TEST(GuideService, RefusalsAndAbortsEndTheSessionWithTheirSentence)
{
    CatalogTable table;
    Fixture f;
    f.service->start(goodGuide());
    EXPECT_EQ(texts(f.send(R"({"type":"stepReached","service":"bank","step":"elsewhere"})")),
              R"({"type":"end","v":1,"reason":"error","error":"A message was refused: the step is not one of this guide's."})");
    EXPECT_EQ(f.service->current()->error, "A message was refused: the step is not one of this guide's.");

    // The next session starts with an empty outbox and the next id.
    EXPECT_EQ(f.service->start(goodGuide()).id, 2);
    EXPECT_TRUE(f.messages("guide.poll").empty());
    EXPECT_EQ(texts(f.messages("guide.abort", {{"reason", JSON("The key bk_live_abcdefgh leaked.")}})),
              R"({"type":"end","v":1,"reason":"error","error":"The host refused a message."})");
    EXPECT_EQ(f.service->current()->error, "The host refused a message.");
    EXPECT_TRUE(f.messages("guide.abort", {{"reason", JSON("late")}}).empty());

    // A guide whose own text trips the guard is refused on the way out, once.
    Guide leaky = goodGuide();
    leaky.notes = "Example token: bk_live_abcdefghijkl";
    f.service->start(leaky);
    const auto refused = f.send(R"({"type":"hello"})");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(*refused[0]["reason"].str(), "error");
    EXPECT_EQ(refused[0]["error"].str()->rfind("A message looked like it held a secret: ", 0), 0u);
    EXPECT_FALSE(f.service->current()->isRunning());
    EXPECT_TRUE(f.messages("guide.poll").empty());
    EXPECT_EQ(f.waitForAudits(6).size(), 6u);
}

TEST(GuideService, ServesItsSocketWhileASessionLivesAndForTheGracePeriod)
{
    CatalogTable table;
    Fixture f(GuideService::defaultTimeout, 0.3);
    EXPECT_FALSE(fs::exists(f.socket));
    f.service->start(goodGuide());
    ASSERT_TRUE(fs::exists(f.socket));

    const auto reply = ControlBridge::ask("guide.message", {{"message", JSON{{"type", JSON("hello")}}}}, 5, f.socket);
    ASSERT_TRUE(reply && reply->ok);
    EXPECT_EQ(*JSON::parse(reply->text)->get("messages")[0]["type"].str(), "guide");
    // socat as a plain line client of the same user.
    const auto socat = runCommand("printf '%s\\n' '{\"tool\":\"guide.poll\",\"args\":{}}' | socat -t 5 - UNIX-CONNECT:"
                                  + shellQuote(f.socket));
    EXPECT_EQ(socat.output, "{\"ok\":true,\"text\":\"{\\\"messages\\\":[]}\"}\n");

    f.service->end("finished");
    const auto afterEnd = ControlBridge::ask("guide.poll", {}, 5, f.socket);
    ASSERT_TRUE(afterEnd);
    EXPECT_EQ(afterEnd->text, R"({"messages":[{"type":"end","v":1,"reason":"finished"}]})");
    EXPECT_TRUE(eventually([&] { return !fs::exists(f.socket); }));
    EXPECT_FALSE(ControlBridge::ask("guide.poll", {}, 1, f.socket));

    // A session started within the grace period keeps its own server.
    f.service->start(goodGuide());
    f.service->end("finished");
    f.service->start(goodGuide());
    EXPECT_TRUE(f.service->current()->isRunning());
    // Delayed stops share one queue and run in the order they fall due: once a second
    // service's stop, asked for later with the same grace, has taken its socket away, the
    // earlier session's stop has run as well.
    Fixture later(GuideService::defaultTimeout, 0.3);
    later.service->start(goodGuide());
    later.service->end("finished");
    EXPECT_TRUE(eventually([&] { return !fs::exists(later.socket); }));
    EXPECT_TRUE(fs::exists(f.socket));
    EXPECT_TRUE(ControlBridge::ask("guide.poll", {}, 5, f.socket));

    f.service->close();
    EXPECT_FALSE(fs::exists(f.socket));
    const auto audits = f.waitForAudits(6);
    EXPECT_EQ(audits.back().detail, R"({"reason":"cancelled","seconds":0})");
}

TEST(GuideService, EndsAtTheTimeout)
{
    Fixture f(0.2, 0.1);
    f.service->start(goodGuide());
    const auto audits = f.waitForAudits(2);
    ASSERT_EQ(audits.size(), 2u);
    EXPECT_EQ(audits[1].detail, R"({"reason":"timeout","seconds":0})");
    EXPECT_EQ(f.service->current()->endedBecause, "timeout");
    EXPECT_TRUE(eventually([&] { return !fs::exists(f.socket); }));
}

TEST(GuideService, RefusesAPathAnotherProcessServes)
{
    Fixture f;
    testsupport::ChildProcess other({"/usr/bin/socat", "UNIX-LISTEN:" + f.socket + ",fork", "EXEC:cat"});
    // Answering, not only bound: a socket file nobody listens on yet is taken for a stale one.
    ASSERT_TRUE(eventually([&] {
        const auto probe = git::UnixSocket::connect(f.socket, 1.0);
        if (probe)
            ::close(*probe);
        return probe.has_value();
    }));
    try {
        f.service->start(goodGuide());
        ADD_FAILURE() << "started on a path another process serves";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Another Ostrel is already answering the browser guide.");
    }
    EXPECT_FALSE(f.service->current());
    EXPECT_TRUE(f.waitForAudits(0).empty());
}

TEST(GuideService, AnswersNoPeerOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    Fixture f;
    f.service->start(goodGuide());
    // Opened for this test only, so the other user can reach the socket at all.
    fs::permissions(f.dir.path(), fs::perms::all);
    fs::permissions(f.socket, fs::perms::all);
    const std::string client = "printf '%s\\n' '{\"tool\":\"guide.poll\",\"args\":{}}' | socat -t 5 - UNIX-CONNECT:"
        + shellQuote(f.socket);
    const auto stranger = runCommand("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c " + shellQuote(client));
    EXPECT_EQ(stranger.output, "");
    EXPECT_NE(runCommand(client).output, "");
}

TEST(GuideService, CallbacksMayCallBackIntoTheService)
{
    GuideService::Options options;
    testsupport::TempDir dir{"ostrel-guide"};
    options.socket = (dir / "guide.sock").string();
    std::weak_ptr<GuideService> weak;
    std::vector<std::string> seen;
    options.audit = [&](const std::string&, const std::string& event, const std::optional<std::string>&,
                        const std::optional<data::JSONValue>&) {
        seen.push_back(event + (weak.lock()->current()->isRunning() ? " running" : " ended"));
    };
    auto service = std::make_shared<GuideService>(options);
    weak = service;
    int changes = 0;
    service->onChange([&] {
        ++changes;
        service->current();
    });
    service->start(goodGuide());
    service->handle("guide.poll", {});
    service->close();
    EXPECT_EQ(seen, (std::vector<std::string>{"guide.start running", "guide.end ended"}));
    EXPECT_EQ(changes, 3);
}

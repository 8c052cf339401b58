// The guide host's helper modes through the real executable, as a shell or a browser starts it.

#include "OstrelAppCore/Control/ControlBridge.h"
#include "OstrelSourceDir.h"
#include "OstrelAppCore/Guide/GuideCatalog.h"
#include "OstrelAppCore/Guide/GuideMessages.h"
#include "OstrelAppCore/Guide/GuideService.h"
#include "OstrelAppCore/Guide/HostRegistration.h"
#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

using namespace ostrel;
using testsupport::runCommand;
using testsupport::shellQuote;
namespace fs = std::filesystem;

TEST(GuideHostModes, RegistrationSwitchesReportAndExit)
{
    testsupport::TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home / ".config/chromium");
    const auto run = [&](const std::string& switches) {
        return runCommand("env HOME=" + shellQuote(home.string()) + " XDG_CONFIG_HOME= " + shellQuote(OSTREL_EXECUTABLE)
                          + " " + switches);
    };
    auto result = run("--register-guide-host");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "Registered for Chromium.\n");
    const fs::path manifest = home / ".config/chromium/NativeMessagingHosts/ostrel.guide.json";
    const auto expected = core::HostRegistration(home.string(), fs::canonical(OSTREL_EXECUTABLE).string())
                              .expectedManifest(core::GuideBrowser::Chromium);
    ASSERT_TRUE(expected);
    EXPECT_EQ(core::HostRegistration(home.string(), fs::canonical(OSTREL_EXECUTABLE).string()).registeredBrowsers(),
              std::vector<core::GuideBrowser>{core::GuideBrowser::Chromium});

    result = run("--register-guide-host --unregister-guide-host");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "Removed from Chromium.\n");
    EXPECT_FALSE(fs::exists(manifest));
    EXPECT_EQ(run("--unregister-guide-host").output, "Nothing was registered.\n");

    // A manifest folder that cannot be made: status 1 and the reason.
    fs::remove_all(home / ".config/chromium/NativeMessagingHosts");
    std::ofstream(home / ".config/chromium/NativeMessagingHosts") << "x";
    result = run("--register-guide-host");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output.rfind("Failed: ", 0), 0u) << result.output;
}

namespace {

const std::string driver = std::string(OSTREL_SOURCE_DIR) + "/Ostrel/tests/App/guide_browser.py";
const std::string refused = R"({"type":"end","v":1,"reason":"refused","error":"This extension is not allowed to talk to Ostrel."})";
const std::string noSession =
    R"({"type":"end","v":1,"reason":"noSession","error":"Ostrel is not running a guide. Start one from Add account in Ostrel."})";

struct Browsed {
    int status = -1;
    std::vector<std::string> frames;
};

std::string chromiumOrigin()
{
    return core::GuideSettings::allowedOrigins().front();
}

// Runs the real executable under the browser driver with `arguments` after the program path.
Browsed browse(const std::string& script, const std::string& arguments, const std::string& socket)
{
    const auto result = runCommand("env OSTREL_GUIDE_SOCKET=" + shellQuote(socket) + " /usr/bin/python3 "
                                   + shellQuote(driver) + " " + shellQuote(script) + " " + shellQuote(OSTREL_EXECUTABLE)
                                   + " " + arguments);
    Browsed out;
    size_t from = 0;
    for (size_t end; (end = result.output.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string line = result.output.substr(from, end - from);
        if (line.rfind("exit ", 0) == 0)
            out.status = std::stoi(line.substr(5));
        else
            out.frames.push_back(line);
    }
    return out;
}

std::string frame(const std::string& reason, const std::string& error)
{
    return core::GuideMessages::end(reason, error).json().text();
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

core::Guide testGuide()
{
    return core::GuideCatalog::parse(
        R"({"format":1,"service":"github","name":"GitHub","tokenKind":"token","sites":["github.com"],
            "startUrl":"https://github.com/settings/tokens","helpTopic":"https://ostrel.invalid/help/github",
            "lastChecked":"2026-06-01","notes":"","sources":["https://docs.github.com/"],
            "steps":[{"id":"open-settings","text":"Open settings.","urlPattern":"https://github.com/settings*"},
                     {"id":"new-token","text":"Make a new token."}]})");
}

struct GuideApp {
    testsupport::TempDir dir{"ostrel-host"};
    std::string socket = (dir / "guide.sock").string();
    std::shared_ptr<core::GuideService> service;
    GuideApp()
    {
        core::GuideService::Options options;
        options.socket = socket;
        service = std::make_shared<core::GuideService>(options);
    }
};

} // namespace

TEST(GuideHostModes, RefusesAnOriginThatIsNotOurs)
{
    GuideApp app;
    for (const std::string& arguments : std::vector<std::string>{"--native-host", "chrome-extension://" + std::string(32, 'b') + "/",
                                        shellQuote((app.dir / "ostrel.guide.json").string()) + " other@example.org"}) {
        const auto run = browse(R"([{"send":{"type":"hello"}}])", arguments, app.socket);
        EXPECT_EQ(run.status, 2) << arguments;
        EXPECT_EQ(run.frames, std::vector<std::string>{refused}) << arguments;
    }
}

TEST(GuideHostModes, TellsTheExtensionWhenNoGuideRuns)
{
    GuideApp app;
    EXPECT_EQ(browse("[]", chromiumOrigin(), app.socket).status, 0);
    EXPECT_TRUE(browse("[]", chromiumOrigin(), app.socket).frames.empty());
    // As Firefox starts it: the manifest's path and the extension's id.
    const auto run = browse(R"([{"send":{"type":"hello","v":1}},{"recv":1},{"send":{"type":"hello"}},{"recv":1}])",
                            shellQuote("/home/x/.mozilla/native-messaging-hosts/ostrel.guide.json") + " guide@ostrel.invalid",
                            app.socket);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.frames, (std::vector<std::string>{noSession, noSession}));
}

// A browser may start the host with its standard descriptors closed: the host's own sockets
// and events must not take their numbers, or it reads its own descriptor for ever.
TEST(GuideHostModes, EndsWhenItsInputIsClosedAtStart)
{
    GuideApp app;
    for (const char* closing : {"0<&-", "0<&- 1>&- 2>&-"}) {
        SCOPED_TRACE(closing);
        const auto result = runCommand("env OSTREL_GUIDE_SOCKET=" + shellQuote(app.socket) + " timeout 10 "
                                       + shellQuote(OSTREL_EXECUTABLE) + " " + chromiumOrigin() + " " + closing
                                       + "; echo \"exit $?\"");
        EXPECT_NE(result.output.find("exit 0"), std::string::npos) << result.output << " (124: it did not end in 10 s)";
    }
}

TEST(GuideHostModes, ABadFrameOrMessageEndsTheGuideOnBothSides)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"([{"raw":"70110100"}])", "A message was larger than a guide message ever is."},
        {R"([{"raw":"00000000"}])", "A message was empty."},
        {R"([{"raw":"0a00000061"}])", "A message was cut short."},
        {R"([{"raw":"020000005b5d"}])", "A message was not valid."},
        {R"([{"send":{"type":"steal"}}])", "A message was refused: an unknown message type."},
    };
    for (const auto& [script, sentence] : cases) {
        GuideApp app;
        app.service->start(testGuide());
        const auto run = browse(script, chromiumOrigin(), app.socket);
        EXPECT_EQ(run.status, 1) << script;
        EXPECT_EQ(run.frames, std::vector<std::string>{frame("error", sentence)}) << script;
        EXPECT_EQ(app.service->current()->error, sentence) << script;
    }
}

TEST(GuideHostModes, RelaysAWholeGuideAndPollsForItsEnd)
{
    GuideApp app;
    app.service->start(testGuide());
    auto run = std::async(std::launch::async, [&] {
        return browse(R"([{"send":{"type":"hello","v":1,"extension":"Ostrel Guide","version":"1.0"}},{"until":"guide"},
                          {"send":{"type":"stepReached","v":1,"service":"github","step":"new-token"}},{"until":"end"}])",
                      chromiumOrigin(), app.socket);
    });
    ASSERT_TRUE(eventually([&] { return app.service->current()->step == "new-token"; }));
    EXPECT_EQ(app.service->current()->status(), "Step 2 of 2.");
    app.service->end("finished");   // the person presses Finish; the host's next poll carries it
    const auto browsed = run.get();
    EXPECT_EQ(browsed.status, 0);
    ASSERT_EQ(browsed.frames.size(), 2u);
    EXPECT_EQ(ai::JSON::parse(browsed.frames[0])->get("type").str(), "guide");
    EXPECT_EQ(browsed.frames[1], R"({"type":"end","v":1,"reason":"finished"})");

    // The browser closing its pipe mid-guide ends the host quietly.
    app.service->start(testGuide());
    const auto closed = browse(R"([{"send":{"type":"hello"}},{"until":"guide"},{"close":true}])", chromiumOrigin(), app.socket);
    EXPECT_EQ(closed.status, 0);
    EXPECT_EQ(closed.frames.size(), 1u);
    EXPECT_TRUE(app.service->current()->isRunning());
}

TEST(GuideHostModes, AMessageRefusedOnThePollerEndsTheHostWithStatusOne)
{
    // An application that answers the first poll with a message the extension must never get.
    testsupport::TempDir dir{"ostrel-host"};
    const std::string socket = (dir / "guide.sock").string();
    std::mutex mutex;
    std::vector<std::string> aborts;
    const auto guide = core::GuideMessages::guideFor(testGuide(), std::nullopt, std::chrono::system_clock::now(),
                                                     core::GuideDay::today());
    auto server = core::ControlBridge::serve(
        socket, std::nullopt, nullptr,
        [&](const std::string& tool, const ai::JSONObject& args, const platform::CancelToken&) {
            ai::JSON::Array messages;
            if (tool == "guide.message")
                messages.emplace_back(guide);
            else if (tool == "guide.poll")
                messages.emplace_back(ai::JSON{{"type", ai::JSON("hello")}});
            else if (tool == "guide.abort") {
                std::lock_guard lock(mutex);
                aborts.push_back(args["reason"].str().value_or(""));
            }
            return core::ControlBridge::Reply{true, ai::JSON{{"messages", ai::JSON(messages)}}.text()};
        });
    const auto run = browse(R"([{"send":{"type":"hello"}},{"until":"guide"},{"until":"end"}])", chromiumOrigin(), socket);
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.frames.size(), 2u);
    EXPECT_EQ(run.frames[1], frame("error", "An outgoing message was refused: an unknown type."));
    std::lock_guard lock(mutex);
    EXPECT_EQ(aborts, std::vector<std::string>{"An outgoing message was refused: an unknown type."});
}

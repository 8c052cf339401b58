// `ostrel --mcp` as outside AI tools start it: the real executable under the official SDK
// client, forwarding to a control socket the test serves.
#include "OstrelAppCore/Control/ControlBridge.h"

#include "testsupport/McpSdkClient.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace ostrel;
using namespace ostrel::core;
using ostrel::ai::JSON;

namespace {

JSON line(const testsupport::McpDrive& drive, size_t index)
{
    EXPECT_LT(index, drive.lines.size());
    return index < drive.lines.size() ? JSON::parse(drive.lines[index]).value_or(JSON()) : JSON();
}

} // namespace

TEST(McpMode, ForwardsEveryToolToTheRunningApplication)
{
    testsupport::TempDir folder;
    const std::string path = (folder / "control.sock").string();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
    bool cancelled = false;
    auto server = ControlBridge::serve(path, std::nullopt, {},
                                       [&](const std::string& name, const ai::JSONObject& args, const platform::CancelToken& cancel) {
                                           if (name == "open_session") {
                                               cancel.waitFor(std::chrono::seconds(30));
                                               std::lock_guard lock(mutex);
                                               cancelled = cancel.isCancelled();
                                               changed.notify_all();
                                               return ControlBridge::Reply{true, "s1"};
                                           }
                                           std::lock_guard lock(mutex);
                                           calls.push_back(name + " " + JSON(args).text());
                                           if (name == "delete_client")
                                               return ControlBridge::Reply::fail("The person did not allow this.");
                                           return ControlBridge::Reply{true, "answer of " + name};
                                       });
    const auto drive = testsupport::McpSdkClient::drive(
        R"([{"op":"list"},
            {"op":"call","name":"list_clients","arguments":{"query":"web","_client":"forged"}},
            {"op":"call","name":"delete_client","arguments":{"client":"web"}},
            {"op":"call","name":"open_session","arguments":{"local":true},"abortAfterMs":300}])",
        OSTREL_EXECUTABLE, {"--mcp"}, {{"OSTREL_CONTROL_SOCKET", path}, {"MCP_CLIENT_NAME", "Test Agent"}});
    ASSERT_EQ(drive.exitCode, 0);
    const JSON hello = line(drive, 0);
    EXPECT_EQ(hello["handshake"]["server"]["name"].str(), "ostrel");
    EXPECT_EQ(hello["handshake"]["server"]["version"].str(), "1.0");
    EXPECT_NE(hello["handshake"]["instructions"].str().value_or("").find("terminal and login manager on this computer"),
              std::string::npos);
    EXPECT_EQ(line(drive, 1)["tools"].items().size(), 26u);
    EXPECT_EQ(line(drive, 2)["result"]["content"][0]["text"].str(), "answer of list_clients");
    EXPECT_EQ(line(drive, 3)["result"]["content"][0]["text"].str(), "Error: The person did not allow this.");
    EXPECT_TRUE(line(drive, 3)["result"]["isError"].isTrue());
    EXPECT_NE(line(drive, 4)["error"].str(), std::nullopt);

    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return cancelled; }));
    ASSERT_EQ(calls.size(), 2u);
    // The name the AI tool gave in its handshake replaces any it sends itself.
    EXPECT_EQ(calls[0], R"(list_clients {"query":"web","_client":"Test Agent"})");
}

TEST(McpMode, SaysTheApplicationIsNotRunningWhenNothingListens)
{
    testsupport::TempDir folder;
    const auto drive = testsupport::McpSdkClient::drive(
        R"([{"op":"call","name":"list_sessions"}])", OSTREL_EXECUTABLE, {"--mcp"},
        {{"OSTREL_CONTROL_SOCKET", (folder / "none.sock").string()}});
    ASSERT_EQ(drive.exitCode, 0);
    EXPECT_EQ(line(drive, 1)["result"]["content"][0]["text"].str(), "Error: " + std::string(ControlBridge::notRunning));
    EXPECT_TRUE(line(drive, 1)["result"]["isError"].isTrue());
}

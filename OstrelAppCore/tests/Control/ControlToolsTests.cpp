// The catalogue outside AI tools see, and its forwarding to the running application.
#include "OstrelAppCore/Control/ControlBridge.h"
#include "OstrelAppCore/Control/ControlTools.h"

#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::core;
using ostrel::ai::JSON;

TEST(ControlTools, TheCatalogueInItsOrderWithItsSchemas)
{
    const std::vector<std::string> expected{
        "list_clients", "list_accounts", "open_session", "list_sessions", "run_command", "send_input", "read_screen",
        "close_session", "disconnect_client", "list_files", "read_file", "write_file", "download_file", "upload_file",
        "make_directory", "rename_path", "delete_path", "open_tunnel", "list_tunnels", "close_tunnel", "list_snippets",
        "save_snippet", "search_history", "save_client", "delete_client", "search_audit"};
    EXPECT_EQ(ControlTools::names(), expected);
    const auto tools = ControlTools::all(std::nullopt);
    ASSERT_EQ(tools.size(), 26u);
    EXPECT_EQ(JSON(tools[1]->parameters()).text(), R"({"type":"object","properties":{},"required":[]})");
    EXPECT_EQ(JSON(tools[6]->parameters()).text(),
              R"({"type":"object","properties":{"session":{"type":"string","description":"The session id open_session returned."},)"
              R"("lines":{"type":"integer","description":"How many lines, 1 to 400. Default 60.","minimum":1,"maximum":400}},)"
              R"("required":["session"]})");
    const auto audit = tools[25]->parameters();
    EXPECT_EQ(audit["properties"].objectValue()->count(), 20u);
    EXPECT_TRUE(audit["required"].items().empty());
    EXPECT_TRUE(tools[0]->readOnly());
    EXPECT_FALSE(tools[4]->readOnly());
    EXPECT_EQ(tools[4]->label(), "Ran a command");
    for (const auto& tool : tools)
        EXPECT_EQ(tool->description().find("Mac"), std::string::npos) << tool->name();
    EXPECT_NE(tools[4]->description().find(R"(send_input with \u0003 stops it.)"), std::string::npos);
}

TEST(ControlTools, ASchemaKeepsTheFirstPlaceOfARepeatedName)
{
    const auto schema = ControlTools::schema({{"a", "string", "first", true}, {"b", "integer", "b", false},
                                              {"a", "boolean", "second", false}});
    EXPECT_EQ(JSON(schema).text(),
              R"({"type":"object","properties":{"a":{"type":"boolean","description":"second"},)"
              R"("b":{"type":"integer","description":"b"}},"required":["a"]})");
}

TEST(ControlTools, ForwardsTheCallAndItsFailures)
{
    testsupport::TempDir folder;
    const std::string path = (folder / "control.sock").string();
    auto server = ControlBridge::serve(path, std::nullopt, {},
                                       [](const std::string& name, const ai::JSONObject& args, const platform::CancelToken&) {
                                           if (name == "delete_client")
                                               return ControlBridge::Reply::fail("The person did not allow this.");
                                           return ControlBridge::Reply{true, name + " " + JSON(args).text()};
                                       });
    const auto tools = ControlTools::all(path);
    EXPECT_EQ(tools[0]->invoke({{"query", "web"}}, {}), R"(list_clients {"query":"web"})");
    EXPECT_EQ(ai::AiTools::call(tools, "delete_client", ai::JSONObject{{"client", "x"}}, {}),
              "Error: The person did not allow this.");
    server->stop();
    const auto started = platform::Clock::now();
    EXPECT_EQ(ai::AiTools::call(tools, "list_clients", std::nullopt, {}), "Error: " + std::string(ControlBridge::notRunning));
    EXPECT_LT(platform::Clock::now() - started, std::chrono::seconds(4));
}

// Snippets and clients saved by AI tools, over a real vault: the checks in their order, then
// what is saved.
#include "OstrelAppCore/Control/ControlEdits.h"

#include "WorkspaceFixture.h"

#include "OstrelPlatform/Text.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::core;
using ostrel::ai::JSON;
using ostrel::ai::JSONObject;

namespace {

std::string refusal(const std::function<void()>& step)
{
    try {
        step();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "accepted";
}

JSONObject args(const std::string& json)
{
    return *JSON::parse(json)->objectValue();
}

} // namespace

TEST(ControlEdits, SnippetArgumentsAndTheirAnswers)
{
    core::testing::VaultHome home;
    Workspace& ws = *home.ws;
    EXPECT_EQ(ControlEdits::saveSnippet(ws, ControlEdits::checkSnippet(ws, args(R"({"name":" deploy ","body":"   "})")), AiActor{}),
              "Added the snippet deploy.");
    const auto saved = ws.snippets().at(0);
    EXPECT_EQ(saved.body, "   ");
    const std::string upper = platform::Text::uppercased(saved.id.description());
    const struct {
        std::string json;
        std::string answer;
    } cases[] = {
        {R"({"name":"   ","body":"x"})", "A snippet needs a name and a body."},
        {R"({"name":"n"})", "A snippet needs a name and a body."},
        {R"({"id":" )" + saved.id.description() + R"(","name":"n","body":"b"})", "No snippet has that id. Use list_snippets."},
        {R"({"id":")" + upper + R"(","name":"n","body":"b"})", "accepted"},
        {R"({"id":"","name":"n","body":"b"})", "accepted"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { ControlEdits::checkSnippet(ws, args(c.json)); }), c.answer) << c.json;
    EXPECT_EQ(ControlEdits::saveSnippet(ws, ControlEdits::checkSnippet(ws, args(R"({"id":")" + upper + R"(","name":"n","body":"b"})")), AiActor{}),
              "Changed the snippet n.");
    EXPECT_EQ(ws.snippets().size(), 1u);
}

TEST(ControlEdits, ClientArgumentsInTheirOrder)
{
    core::testing::VaultHome home;
    Workspace& ws = *home.ws;
    const auto web = ws.saveClient(ClientDraft{.name = "web", .protocolName = "ssh", .host = "10.0.0.1", .port = 2222});
    const auto locked = ws.saveClient(ClientDraft{.name = "db", .protocolName = "ssh", .host = "10.0.0.2",
                                                  .newSecret = ClientSecret{std::string("pw"), std::nullopt, std::nullopt, std::nullopt}});
    const struct {
        std::string json;
        std::string answer;
    } cases[] = {
        {R"({"name":"  "})", "A client needs a name."},
        {R"({"name":"a","protocol":"ftp","host":"h"})", "The protocol must be ssh, telnet, raw, serial or local."},
        {R"({"id":"web","name":"web","protocol":"telnet"})", "A client's protocol can't be changed. Add a new client instead."},
        {R"({"id":"web","name":"web","protocol":"SSH"})", "accepted"},
        {R"({"name":"a","host":"h","port":70000})", "The port must be 1 to 65535."},
        {R"({"name":"a","host":"h","port":-1})", "The port must be 1 to 65535."},
        {R"({"name":"a","protocol":"raw","host":"   "})", "A raw client needs a host."},
        {R"({"name":"a"})", "A ssh client needs a host."},
        {R"({"name":"a","protocol":"serial"})", "accepted"},
        {R"({"id":"   ","name":"a","host":"h"})", "Say which client (its id or name from list_clients)."},
        {R"({"id":"db","name":"db","host":"evil.example"})",
         "This client has a saved login, so an AI tool can't change its address. Ask the person to change the host or "
         "port in the client's settings in Ostrel."},
        {R"({"id":"db","name":"db","port":2200})",
         "This client has a saved login, so an AI tool can't change its address. Ask the person to change the host or "
         "port in the client's settings in Ostrel."},
        {R"({"id":"db","name":"db2","username":"root"})", "accepted"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { ControlEdits::checkClient(ws, args(c.json)); }), c.answer) << c.json;

    // A port sent as text counts as none given, so the saved one stays; the folder is found
    // without regard to case.
    const auto ops = ws.addFolder("Ops", std::nullopt);
    const auto changed = ControlEdits::saveClient(ws, ControlEdits::checkClient(ws, args(R"({"id":"web","name":"web","port":"22","folder":"ops"})")), AiActor{});
    EXPECT_EQ(changed.text, "Changed the client web (id " + web.id.description() + ").");
    EXPECT_EQ(changed.row.port, 2222);
    EXPECT_EQ(changed.row.folderId, ops.id);

    const auto added = ControlEdits::saveClient(ws, ControlEdits::checkClient(ws, args(R"({"name":"new","host":"h","folder":"Lab"})")), AiActor{});
    EXPECT_EQ(added.text, "Added the client new (id " + added.row.id.description()
                              + "). It has no saved login: Ostrel will ask the person for the password when it connects.");
    EXPECT_EQ(added.row.settings().auth, "ask");
    EXPECT_FALSE(added.row.credentialId);
    EXPECT_EQ(ws.folders().size(), 2u);
    const auto serial = ControlEdits::saveClient(ws, ControlEdits::checkClient(ws, args(R"({"name":"console","protocol":"serial"})")), AiActor{});
    EXPECT_EQ(serial.text, "Added the client console (id " + serial.row.id.description() + ").");
    // The saved login of an edited client stays as it was.
    const auto renamed = ControlEdits::saveClient(ws, ControlEdits::checkClient(ws, args(R"({"id":"db","name":"db2"})")), AiActor{});
    EXPECT_EQ(renamed.row.credentialId, locked.credentialId);
    EXPECT_TRUE(ws.secret(renamed.row, core::SecretRead::Unrecorded).has_value());
}

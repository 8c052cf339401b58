// The no-prompts mode over a real vault's settings.
#include "OstrelAppCore/Control/ControlNoPrompt.h"

#include "WorkspaceFixture.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::core;
using Target = ControlNoPrompt::Target;

namespace {
const data::Timestamp NineFifteen = data::Timestamp::fromCivil(2026, 3, 1, 9, 15, 0, 0);
}

TEST(ControlNoPrompt, PeriodsEndAtTheirTimeAndSessionsAtTheNextStart)
{
    core::testing::VaultHome home;
    Workspace& ws = *home.ws;
    EXPECT_FALSE(ControlNoPrompt::active(ws, NineFifteen));
    EXPECT_EQ(ControlNoPrompt::notice(ws, NineFifteen, "UTC"), std::nullopt);

    ControlNoPrompt::enable(ws, 24, NineFifteen);
    EXPECT_EQ(ControlNoPrompt::notice(ws, NineFifteen, "UTC"), "AI tools: no prompts until 09:15");
    EXPECT_EQ(ControlNoPrompt::notice(ws, NineFifteen, "Asia/Kolkata"), "AI tools: no prompts until 14:45");
    const auto end = NineFifteen.addingHours(24);
    EXPECT_TRUE(ControlNoPrompt::active(ws, end.addingSeconds(-1)));
    EXPECT_FALSE(ControlNoPrompt::active(ws, end));
    EXPECT_EQ(ws.setting(ControlNoPrompt::untilSetting), end.jsonText());     // the keys stay
    ControlNoPrompt::endSessionOnly(ws);
    EXPECT_EQ(ws.setting(ControlNoPrompt::setting), "until");

    ControlNoPrompt::enable(ws, std::nullopt, NineFifteen);
    EXPECT_EQ(ControlNoPrompt::notice(ws, NineFifteen), "AI tools: no prompts until you sign out");
    EXPECT_FALSE(ws.setting(ControlNoPrompt::untilSetting));
    ControlNoPrompt::endSessionOnly(ws);
    EXPECT_FALSE(ControlNoPrompt::active(ws, NineFifteen));

    ws.setSetting(ControlNoPrompt::setting, std::string("until"));
    ws.setSetting(ControlNoPrompt::untilSetting, std::string("soon"));
    EXPECT_FALSE(ControlNoPrompt::active(ws, NineFifteen));
}

TEST(ControlNoPrompt, WhichQuestionsAreSkipped)
{
    core::testing::VaultHome home;
    Workspace& ws = *home.ws;
    const auto web = ws.saveClient(ClientDraft{.name = "web-1", .protocolName = "ssh", .host = "127.0.0.1"});
    const auto twin = ws.saveClient(ClientDraft{.name = "WEB-1", .protocolName = "ssh", .host = "127.0.0.2"});
    const auto db = ws.saveClient(ClientDraft{.name = "db", .protocolName = "ssh", .host = "127.0.0.3"});
    ControlNoPrompt::enable(ws, std::nullopt, NineFifteen);

    struct Case {
        const char* what;
        std::optional<std::string> clients;     // the stored list
        bool deletes;
        std::optional<Target> target;
        bool destructive;
        bool skipped;
    };
    const std::string webId = web.id.description();
    const Case cases[] = {
        {"every client", {}, false, Target{"db", {}}, false, true},
        {"a deletion still asks", {}, false, Target{"db", {}}, true, false},
        {"deletions covered too", {}, true, Target{"db", {}}, true, true},
        {"a chosen client by name in any case", webId, false, Target{"WEB-1", {}}, false, true},
        {"a chosen client by id", webId, false, Target{"web-1", web.id}, false, true},
        {"its namesake by id is not chosen", webId, false, Target{"WEB-1", twin.id}, false, false},
        {"a client not chosen", webId, false, Target{"db", db.id}, false, false},
        {"no target with a list", webId, false, std::nullopt, false, false},
        {"a list with no valid id chooses nothing", std::string("not-a-uuid"), false, Target{"db", {}}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ws.setSetting(ControlNoPrompt::clientsSetting, c.clients);
        ControlNoPrompt::setSkipsDeletes(ws, c.deletes);
        EXPECT_EQ(ControlNoPrompt::skips(ws, c.target, c.destructive, NineFifteen), c.skipped);
    }
    ControlNoPrompt::setClients(ws, {web.id, db.id});
    EXPECT_EQ(ControlNoPrompt::clients(ws), (std::vector<data::Guid>{web.id, db.id}));
    ws.deleteClient(web);
    EXPECT_FALSE(ControlNoPrompt::skips(ws, Target{"web-1", {}}, false, NineFifteen));
    ControlNoPrompt::disable(ws);
    EXPECT_FALSE(ControlNoPrompt::skips(ws, Target{"db", {}}, false, NineFifteen));
    EXPECT_EQ(ControlNoPrompt::clients(ws).size(), 2u);     // the limits stay for the next time
}

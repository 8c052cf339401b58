// Which organisation holds a person on this computer, from what its local store keeps: the
// record of the organisation opened or chosen here, and the policies held here. Then the one
// door: only the sign-in's choice of an organisation reads the backend's stamp of it.

#include "OstrelAppCore/Team/GoverningOrg.h"

#include "OstrelAppCore/Team/TeamPolicyService.h"

#include "OstrelSourceDir.h"
#include "TeamFixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

using namespace ostrel;
using namespace ostrel::core;
using namespace ostrel::core::testing;
using data::Guid;
using data::JSONValue;

namespace {

namespace fs = std::filesystem;

const Guid User = *Guid::parse("aaaaaaaa-0000-4000-8000-000000000001");
const Guid A = *Guid::parse("bbbbbbbb-0000-4000-8000-00000000000a");
const Guid B = *Guid::parse("bbbbbbbb-0000-4000-8000-00000000000b");

// This computer holds `org`'s policy for the person, as a first answer leaves it.
void holdPolicy(TeamHome& home, const Guid& org)
{
    const auto api = std::make_shared<ScriptedTeamApi>();
    api->onPolicyGet = [org](const Guid&, const std::optional<std::string>&) {
        return JSONValue::parse(R"({"status":"ok","etag":"e1","orgId":")" + org.description()
                                + R"(","ai":{"version":3,"defaultAction":"deny"}})");
    };
    TeamPolicyService service(api, home.store, User, org);
    ASSERT_TRUE(service.refresh());
    ASSERT_TRUE(service.hasHeldPolicy());
}

void forgetPolicy(TeamHome& home, const Guid& org)
{
    TeamPolicyService(nullptr, home.store, User, org).forget();
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST(GoverningOrg, WhatHoldsThePersonHere)
{
    struct Case {
        const char* name;
        std::function<void(TeamHome&)> steps;
        std::optional<Guid> org;
    };
    const Case cases[] = {
        {"nothing kept", [](TeamHome&) {}, std::nullopt},
        {"a held policy from before any record", [](TeamHome& h) { holdPolicy(h, A); }, A},
        {"recorded, its policy held",
         [](TeamHome& h) {
             GoverningOrg::record(h.store, User, A);
             holdPolicy(h, A);
         },
         A},
        {"recorded, setting nothing", [](TeamHome& h) { GoverningOrg::record(h.store, User, A); }, std::nullopt},
        {"another recorded beside a held one, setting nothing",
         [](TeamHome& h) {
             GoverningOrg::record(h.store, User, A);
             holdPolicy(h, A);
             GoverningOrg::record(h.store, User, B);
         },
         std::nullopt},
        {"another recorded, then its policy held",
         [](TeamHome& h) {
             GoverningOrg::record(h.store, User, A);
             holdPolicy(h, A);
             GoverningOrg::record(h.store, User, B);
             holdPolicy(h, B);
         },
         B},
        {"held, then left",
         [](TeamHome& h) {
             GoverningOrg::record(h.store, User, A);
             holdPolicy(h, A);
             forgetPolicy(h, A);
         },
         std::nullopt},
        {"a record that cannot be read",
         [](TeamHome& h) {
             holdPolicy(h, A);
             h.store.saveBlob(GoverningOrg::blobName(User), "{\"org\":");
         },
         A},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TeamHome home;
        c.steps(home);
        EXPECT_EQ(GoverningOrg::holding(home.store, User), c.org);
        // Another person's record on the same computer holds nothing of this one's.
        EXPECT_EQ(GoverningOrg::holding(home.store, Guid::random()), std::nullopt);
    }
}

// The backend's stamp of the organisation the person chose (chosen_at) is read in one place,
// where the organisation that holds here takes its place; and which policy this computer
// held is asked for only through GoverningOrg.
TEST(GoverningOrg, OnlyTheSignInsChoiceReadsTheBackendsStamp)
{
    const fs::path root = fs::path(OSTREL_SOURCE_DIR);
    const auto filesWith = [&](const std::string& needle) {
        std::set<std::string> out;
        for (const char* module : {"Ostrel", "OstrelAppCore", "OstrelData"})
            for (const auto& each : fs::recursive_directory_iterator(root / module)) {
                const auto relative = fs::relative(each.path(), root).generic_string();
                const auto extension = each.path().extension();
                if (each.is_regular_file() && (extension == ".cpp" || extension == ".h")
                    && relative.find("/tests/") == std::string::npos && readFile(each.path()).find(needle) != std::string::npos)
                    out.insert(relative);
            }
        return out;
    };
    EXPECT_EQ(filesWith("chosen_at"), (std::set<std::string>{"OstrelAppCore/Session/AppSessionAccount.cpp"}));
    EXPECT_EQ(filesWith("heldOrganisation("),
              (std::set<std::string>{"OstrelAppCore/Team/GoverningOrg.cpp", "OstrelAppCore/Team/TeamPolicyService.cpp",
                                     "OstrelAppCore/Team/TeamPolicyService.h"}));
}

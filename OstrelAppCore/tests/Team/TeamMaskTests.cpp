// Team masking: the session's secrets and the redactor's rules over texts and payloads, and the
// secret-prompt test that keeps typed input out of recordings.

#include "OstrelAppCore/Team/TeamMask.h"

#include <gtest/gtest.h>

using namespace ostrel::core;
using ostrel::data::JSONValue;

TEST(TeamMask, SecretsAreRemovedFromTextsAndEveryStringOfAPayload)
{
    const std::vector<std::string> secrets = {"hunter2", "", "x"};
    EXPECT_EQ(TeamMask::mask(std::optional<std::string>(), secrets), "");
    EXPECT_EQ(TeamMask::mask(std::string(), secrets), "");
    EXPECT_EQ(TeamMask::mask(std::string("pw hunter2 then hunter2"), secrets), "pw [removed] then [removed]");
    EXPECT_EQ(TeamMask::mask(std::string("HUNTER2"), {}), "HUNTER2");
    EXPECT_EQ(TeamMask::mask(std::string("a x b"), secrets), "a [removed] b");

    const JSONValue payload = JSONValue::parse(
        R"({"cmd":"login hunter2","hunter2":"key kept","n":7,"ok":true,"none":null,
            "list":["hunter2",{"deep":"hunter2 again"}],"cmd":"later hunter2"})");
    const std::vector<std::string> one = {"hunter2"};
    EXPECT_EQ(TeamMask::maskTree(payload, one).text(),
              R"({"cmd":"later [removed]","hunter2":"key kept","n":7,"ok":true,"none":null,)"
              R"("list":["[removed]",{"deep":"[removed] again"}]})");
    // A number equal to a secret stays a number.
    EXPECT_EQ(TeamMask::maskTree(JSONValue::parse("[7]"), std::vector<std::string>{"7"}).text(), "[7]");
    // The redactor's own rules run too.
    EXPECT_EQ(TeamMask::mask(std::string("Authorization: Bearer abcdefghijklmnopqrstuvwx"), {}).find("abcdefghijklmnop"),
              std::string::npos);
    EXPECT_EQ(TeamMask::withheld, "[text withheld: it could not be checked for secrets]");
}

TEST(TeamMask, SecretPrompts)
{
    struct Case { std::string line; bool secret; };
    const Case cases[] = {
        {"Password:  ", true},
        {"Enter PIN:", true},
        {"[sudo] password for ann on build-server-01:", true},
        {"Enter passphrase for key '/home/ann/.ssh/id_ed25519': ", true},
        {"Verification code:\n", true},
        {"Spinning up:", true},
        {"Password: hunter2", false},
        {"password" + std::string(41, '.') + ":", false},
        {"password\n:", false},
        {"ann@host:~$ ", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(TeamMask::isSecretPrompt(c.line), c.secret);
    }
    EXPECT_TRUE(TeamMask::isSecretPrompt("password" + std::string(40, '.') + ":"));
}

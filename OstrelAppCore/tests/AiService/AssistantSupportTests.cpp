#include "OstrelAppCore/AiService/AssistantSupport.h"

#include "WorkspaceFixture.h"

#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

using namespace ostrel;
using namespace ostrel::core;
using namespace ostrel::core::testing;
using Cap = AssistantSupport::Cap;

namespace {

// A locale that writes decimal commas, built for the test: the functions must not follow it.
class DecimalComma {
public:
    DecimalComma()
    {
        const auto made = testsupport::runCommand("localedef -i de_DE -f UTF-8 " +
                                                  testsupport::shellQuote((m_dir / "de_DE.UTF-8").string()) + " 2>&1");
        setenv("LOCPATH", m_dir.path().c_str(), 1);
        active = made.exitCode <= 1 && std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    }
    ~DecimalComma()
    {
        std::setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
    }
    bool active = false;

private:
    testsupport::TempDir m_dir{"ostrel-locale"};
};

data::ClientRow row(std::string protocol, std::optional<int64_t> port, bool ai = true)
{
    data::ClientRow client;
    client.name = "web";
    client.protocol = std::move(protocol);
    client.host = "h";
    client.username = "u";
    client.port = port;
    client.aiAllowed = ai;
    return client;
}

} // namespace

TEST(AssistantSupport, ContextAndScreen)
{
    struct Case { std::string protocol; std::optional<int64_t> port; std::optional<int64_t> expected; };
    for (const auto& c : {Case{"ssh", std::nullopt, 22}, Case{"telnet", std::nullopt, 23}, Case{"serial", std::nullopt, std::nullopt},
                          Case{"ssh", 2222, 2222}}) {
        const auto context = AssistantSupport::context(row(c.protocol, c.port), std::string("s"), std::nullopt);
        EXPECT_EQ(context.port, c.expected) << c.protocol;
        EXPECT_EQ(context.clientName, "web");
        EXPECT_EQ(context.screen, "s");
    }
    const auto defaults = ai::AssistantContext::none();
    EXPECT_EQ(AssistantSupport::context(std::nullopt, std::nullopt, std::string("")).localShell, defaults.localShell);
    EXPECT_EQ(AssistantSupport::context(std::nullopt, std::nullopt, std::string("fish")).localShell, "fish");
    EXPECT_FALSE(AssistantSupport::context(std::nullopt, std::nullopt, std::nullopt).host);

    int asked = 0;
    const auto recent = [&] { ++asked; return std::string("$ ls"); };
    EXPECT_FALSE(AssistantSupport::screen(false, row("ssh", 22), recent));
    EXPECT_FALSE(AssistantSupport::screen(true, std::nullopt, recent));
    EXPECT_FALSE(AssistantSupport::screen(true, row("ssh", 22, false), recent));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(AssistantSupport::screen(true, row("ssh", 22), recent), "$ ls");
    EXPECT_FALSE(AssistantSupport::screen(true, row("ssh", 22), [] { return std::string(); }));

    EXPECT_EQ(AssistantSupport::explainQuestion("make", 2),
              "This command failed with exit code 2:\nmake\nWhat went wrong, and what should I run to fix it?");
    EXPECT_EQ(AssistantSupport::explainQuestion("make", std::nullopt),
              "This command failed:\nmake\nWhat went wrong, and what should I run to fix it?");
}

// What the assistant reads of a client's screen loses that client's secrets and the longer ones
// of every other saved client: a database's password shown in the web server's tab (a notes
// file, where no pattern says a secret follows). Another client's short secret stays, as
// "admin" would everywhere.
TEST(AssistantSupport, TheScreenLosesEverySavedClientsSecrets)
{
    VaultHome home;
    Workspace& ws = *home.ws;
    const auto save = [&](std::string name, std::string password) {
        ClientDraft draft;
        draft.name = std::move(name);
        draft.protocolName = "ssh";
        draft.host = "10.0.0.9";
        draft.aiAllowed = true;
        draft.newSecret = ClientSecret{std::move(password), std::nullopt, std::nullopt, std::nullopt};
        return ws.saveClient(draft);
    };
    const data::ClientRow web = save("web", "web-password-1");
    save("db", "Tr0ub4dor-zebra-42");
    save("cache", "admin7");
    const auto shown = AssistantSupport::screen(ws, true, web, [] {
        return std::string("$ cat notes\ndb Tr0ub4dor-zebra-42\n$ echo web-password-1 admin7");
    });
    ASSERT_TRUE(shown);
    for (const char* piece : {"Tr0ub4dor", "zebra-42"})
        EXPECT_EQ(shown->find(piece), std::string::npos) << *shown;
    EXPECT_EQ(shown->find("web-password-1"), std::string::npos) << *shown;
    EXPECT_NE(shown->find("$ cat notes\ndb "), std::string::npos) << *shown;
    EXPECT_NE(shown->find("admin7"), std::string::npos) << *shown;
}

TEST(AssistantSupport, NumbersInTheCLocale)
{
    DecimalComma locale;
    if (!locale.active)
        ADD_FAILURE() << "no decimal-comma locale could be made";
    EXPECT_EQ(AssistantSupport::metaLine(ai::AnswerMeta{"id", "Work", "openai", "", {}, {}, 0, 2.0}), "Work \u00B7 2.0s");
    EXPECT_EQ(AssistantSupport::metaLine(ai::AnswerMeta{"id", "Work", "openai", "m1", {"t"}, {"n"}, 0.0123, 12.34}),
              "Work \u00B7 m1 \u00B7 12.3s \u00B7 $0.0123");
    struct Parse { std::string text; Cap cap; };
    const Parse caps[] = {
        {"", {Cap::Kind::None, 0}},       {"   ", {Cap::Kind::None, 0}},   {"$", {Cap::Kind::None, 0}},
        {"$$12.5", {Cap::Kind::Amount, 12.5}}, {" $20 ", {Cap::Kind::Amount, 20}}, {"1e3", {Cap::Kind::Amount, 1000}},
        {"+7", {Cap::Kind::Amount, 7}},   {"-5", {Cap::Kind::Invalid, 0}},  {"abc", {Cap::Kind::Invalid, 0}},
        {"inf", {Cap::Kind::Invalid, 0}}, {"$ 5", {Cap::Kind::Invalid, 0}}, {"12,5", {Cap::Kind::Invalid, 0}},
    };
    for (const auto& c : caps)
        EXPECT_EQ(AssistantSupport::parseCap(c.text), c.cap) << c.text;
    for (const auto& [value, text] : std::vector<std::pair<double, std::string>>{{5, "5"}, {3.1, "3.1"}, {100, "100"}, {12.25, "12.25"}, {0.5, "0.5"}})
        EXPECT_EQ(AssistantSupport::trimmed(value), text);
}


#include "OstrelAppCore/Accounts/AccountsLayout.h"

#include "OstrelData/ServiceCatalog.h"
#include "OstrelGit/OpenSshKeys.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::core;
namespace Layout = ostrel::core::AccountsLayout;

namespace {

data::AccountRow row(std::string service, std::string label, std::string id = "")
{
    data::AccountRow account;
    account.id = id.empty() ? data::Guid::random() : *data::Guid::parse(id);
    account.service = std::move(service);
    account.label = std::move(label);
    return account;
}

std::vector<std::string> keys(const std::vector<AccountListGroup>& groups)
{
    std::vector<std::string> out;
    for (const auto& group : groups)
        for (const auto& item : group.items)
            out.push_back(group.name + ":" + item.label);
    return out;
}

const auto noLogo = [](const std::string&) { return false; };

} // namespace

TEST(AccountsLayout, GroupsSortsAndSearches)
{
    const auto a = row("stripe", "work", "00000000-0000-0000-0000-000000000002");
    const auto b = row("gitlab", "Work");
    const auto gh = row("github", "Work");
    const auto d = row("mcp", "Tools");
    const auto e = row("who-knows", "Mystery");
    const auto f = row("anthropic", "Caf\u00e9");
    const std::vector<data::AccountRow> accounts{a, b, gh, d, e, f};
    ThisMacState mac;
    struct Case {
        const char* query;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"   ",
         {"This computer:SSH agent", "This computer:SSH on this computer", "This computer:Git over HTTPS", "Git hosts:Work",
          "Git hosts:Work", "AI providers:Caf\u00e9", "Payments and commerce:work", "Other:Mystery", "Connectors:Tools"}},
        {"agent", {"This computer:SSH agent"}},
        {"computer", {"This computer:SSH agent", "This computer:SSH on this computer", "This computer:Git over HTTPS"}},
        {"git  HUB", {"Git hosts:Work"}},
        {"cafe", {"AI providers:Caf\u00e9"}},
        {"who-knows", {"Other:Mystery"}},   // the service id itself is searchable
        {"nothing-matches", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(keys(Layout::build(accounts, mac, {}, std::string(c.query), noLogo)), c.shown);
    }
    // Equal labels: the service name decides (GitHub before GitLab), then the key.
    const auto groups = Layout::build(accounts, mac, {}, std::nullopt, noLogo);
    EXPECT_EQ(groups[1].items[0].serviceName, "GitHub");
    EXPECT_EQ(groups[1].items[0].logoId, "git");
    EXPECT_EQ(Layout::build(accounts, mac, {}, std::nullopt, [](const std::string& id) { return id == "github"; })[1]
                  .items[0]
                  .logoId,
              "github");
}

TEST(AccountsLayout, SelectionKeptAndMoved)
{
    const auto a = row("github", "A");
    const auto b = row("github", "B");
    const auto groups = Layout::build({a, b}, {}, {}, std::nullopt, noLogo);
    EXPECT_EQ(Layout::keepSelection(Layout::keyOf(b), groups), Layout::keyOf(b));
    EXPECT_EQ(Layout::keepSelection(std::string("gone"), groups), Layout::keyOf(a));
    EXPECT_EQ(Layout::keepSelection(std::nullopt, groups), Layout::keyOf(a));
    const auto onlyMine = Layout::build({}, {}, {}, std::nullopt, noLogo);
    EXPECT_EQ(Layout::keepSelection(std::string("gone"), onlyMine), "pc:agent");
    EXPECT_EQ(Layout::keepSelection(std::nullopt, onlyMine), std::nullopt);
    EXPECT_EQ(Layout::move(std::string("pc:agent"), groups, -1), "pc:agent");
    EXPECT_EQ(Layout::move(Layout::keyOf(b), groups, 1), Layout::keyOf(b));
    EXPECT_EQ(Layout::move(std::string("pc:git"), groups, 1), Layout::keyOf(a));
    EXPECT_EQ(Layout::move(std::nullopt, groups, -1), Layout::keyOf(b));
    EXPECT_EQ(Layout::move(std::nullopt, groups, 1), "pc:agent");
    EXPECT_EQ(Layout::move(std::nullopt, {}, 1), std::nullopt);
}

TEST(AccountsLayout, ThisComputerItems)
{
    ThisMacState mac;
    mac.agentRunning = true;
    mac.keyCount = 1;
    EXPECT_EQ(Layout::macDetail("pc:agent", mac).text, "Ostrel's SSH agent is running with 1 key.");
    mac.keyCount = 2;
    mac.unsupportedKeys = {"Old"};
    EXPECT_EQ(Layout::macDetail("pc:agent", mac).text,
              "Ostrel's SSH agent is running with 2 keys. Not usable by the agent (only unencrypted Ed25519): Old.");
    mac.agentRunning = false;
    mac.unsupportedKeys = {};
    mac.agentError = "E";
    EXPECT_EQ(Layout::macDetail("pc:agent", mac).text, "Ostrel's SSH agent isn't running: E");
    EXPECT_EQ(Layout::macStatusText("pc:agent", mac), "\u2715 Not running");

    EXPECT_EQ(Layout::macDetail("pc:ssh", mac), (ThisMacDetail{"SSH on this computer", "Add an account with an SSH key first.",
                                                               false, "Set up\u2026", false}));
    mac.aliases = {"github.com-work"};
    mac.sshOn = true;
    EXPECT_EQ(Layout::macDetail("pc:ssh", mac).text,
              "Set up. Use a remote like git@github.com-work:owner/repo.git for each account's alias.");

    mac.gitInstalled = {"a"};
    EXPECT_FALSE(mac.gitOn());
    EXPECT_EQ(Layout::macDetail("pc:git", mac).text, "Add an account with an access token first.");
    mac.gitHosts = {"a", "b"};
    EXPECT_EQ(Layout::macDetail("pc:git", mac).text, "Not set up for b. Ostrel becomes git's credential helper for these hosts.");
    mac.gitInstalled = {"a", "b"};
    EXPECT_TRUE(mac.gitOn());
    EXPECT_EQ(Layout::macDetail("pc:git", mac).button, "Remove");
    EXPECT_EQ(Layout::macStatusKind("pc:git", mac), AccountStatus::Works);
}

TEST(AccountsLayout, TimesAndStatusLines)
{
    const auto now = Clock::now();
    EXPECT_EQ(Layout::statusLine(std::nullopt, now), "Not tested yet");
    EXPECT_EQ(Layout::statusLine(AccountCheckInfo{std::nullopt, "", now}, now), "Checking\u2026");
    const std::string today = Layout::when(now, now);
    EXPECT_FALSE(today.empty());
    EXPECT_EQ(Layout::statusLine(AccountCheckInfo{true, "", now}, now), "\u2713 Works \u00b7 " + today);
    const std::string yesterday = Layout::when(now - std::chrono::hours(24), now);
    EXPECT_NE(yesterday.find(", "), std::string::npos) << yesterday;   // month and day, then the time
}

TEST(AccountsLayout, RowsActionsAndSummaries)
{
    const auto pair = git::OpenSshKeys::generate("");
    auto git = row("github", "Work");
    git.host = "github.com";
    git.gitName = "Ann";
    git.publicKey = pair.publicKeyLine;
    const AccountSecret token{.token = "t"};
    const auto gitRows = Layout::rows(git, std::nullopt, std::nullopt, std::nullopt, std::nullopt, Clock::now(),
                                      [](const data::AccountRow&) { return std::string("github.com-work-2"); });
    ASSERT_GE(gitRows.size(), 6u);
    EXPECT_EQ(gitRows[1], (AccountDetailRow{"Commits as", "Ann ", false, false}));
    EXPECT_EQ(gitRows[2], (AccountDetailRow{"SSH key", pair.fingerprint, true, false}));
    EXPECT_EQ(gitRows[3], (AccountDetailRow{"SSH alias", "github.com-work-2", true, false}));
    EXPECT_EQ(gitRows[4].value, "None");
    EXPECT_EQ(AccountSummary::subtitle(git), "github.com");

    using A = AccountAction;
    auto other = row("other", "Mine");
    auto mcp = row("mcp", "Tools");
    mcp.host = "https://mcp.example.com";
    auto service = row("stripe", "Pay");
    struct Case {
        const char* what;
        data::AccountRow account;
        std::optional<AccountSecret> secret;
        bool canUse, canEdit;
        std::vector<A> actions;
    };
    const Case cases[] = {
        {"git without a token", git, std::nullopt, true, true, {A::UseInRepository, A::CopyPublicKey, A::Edit, A::Remove}},
        {"git that may not be used", git, token, false, false, {A::UseInRepository, A::CopyPublicKey}},
        {"git with a token", git, token, true, false, {A::TestLogin, A::OpenShell, A::UseInRepository, A::CopyPublicKey}},
        {"other git host", other, token, true, false, {A::OpenShell, A::UseInRepository}},
        {"web connector", mcp, token, true, false, {A::TestLogin}},
        {"service without a check", service, token, true, true, {A::OpenShell, A::Edit, A::Remove}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Layout::actions(c.account, c.secret, c.canUse, c.canEdit), c.actions);
    }
    EXPECT_EQ(Layout::rows(service, std::nullopt, false, std::nullopt, std::nullopt, Clock::now())[0],
              (AccountDetailRow{"Command-line tool", "stripe \u00b7 not installed", false, true}));
    EXPECT_EQ(Layout::rows(service, std::nullopt, true, std::nullopt, std::nullopt, Clock::now())[0].value,
              "stripe \u00b7 installed \u2713");
    EXPECT_EQ(AccountSummary::subtitle(service), "Used through stripe");

    auto shared = git;
    shared.shared = true;
    const data::Guid me = git.createdBy;
    EXPECT_FALSE(Layout::canEdit(shared, me, false));
    EXPECT_TRUE(Layout::canEdit(git, me, false));
    EXPECT_FALSE(Layout::canEdit(git, data::Guid::random(), true));
    auto live = service;
    live.mode = "live";
    EXPECT_TRUE(Layout::isLive(live));
    live.mode = "Live";
    EXPECT_FALSE(Layout::isLive(live));
}

TEST(AccountsLayout, LastAiUse)
{
    auto entry = [](std::string target, std::optional<data::JSONValue> detail) {
        data::AuditEntry e;
        e.event = "credential.use";
        e.target = std::move(target);
        e.detail = std::move(detail);
        return e;
    };
    const auto older = entry("Work", data::JSONValue::obj({{"via", "ai tool"}}));
    const std::vector<data::AuditEntry> entries{older, entry("Work", data::JSONValue::obj({{"via", "shell"}})),
                                                entry("work", data::JSONValue::obj({{"via", "ai tool"}})),
                                                entry("Work", data::JSONValue("ai tool"))};
    ASSERT_TRUE(Layout::lastAiUse(entries, "Work"));
    EXPECT_EQ(Layout::lastAiUse(entries, "Work")->detail, older.detail);
    EXPECT_EQ(Layout::lastAiUse({}, "Work"), std::nullopt);
}

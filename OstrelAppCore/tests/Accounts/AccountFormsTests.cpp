#include "OstrelAppCore/Accounts/AccountForms.h"

#include "OstrelData/ServiceCatalog.h"
#include "OstrelGit/OpenSshKeys.h"
#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace ostrel;
using namespace ostrel::core;

namespace {

std::string problemOf(const DraftResult& result)
{
    const auto* problem = std::get_if<FormProblem>(&result);
    return problem ? problem->message : std::string("<draft>");
}

AccountDraft draftOf(const DraftResult& result)
{
    return std::get<AccountDraft>(result);
}

data::AccountRow savedRow(std::string service, bool withCredential = true)
{
    data::AccountRow row;
    row.id = data::Guid::random();
    row.service = std::move(service);
    row.label = "Work";
    row.host = "github.com";
    if (withCredential)
        row.credentialId = data::Guid::random();
    return row;
}

std::string keyFromSshKeygen(const testsupport::TempDir& dir, const std::string& name, const std::string& options)
{
    const auto path = (dir / name).string();
    testsupport::runCommand("ssh-keygen -q -C x " + options + " -f " + testsupport::shellQuote(path) + " >/dev/null");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST(GitAccountForm, NewFormsAndServiceSwitches)
{
    GitAccountForm form(std::nullopt, std::nullopt, true);
    EXPECT_EQ(form.service(), "github");
    EXPECT_EQ(form.host, "github.com");
    EXPECT_TRUE(form.canKeep());
    EXPECT_EQ(form.keyInfo(), "No SSH key. Generate one, or import an existing Ed25519 key, to use this account over SSH.");
    form.setService("gitlab");
    EXPECT_EQ(form.host, "gitlab.com");
    form.setService("other");
    EXPECT_EQ(form.host, "");
    EXPECT_EQ(form.hostKeyPage(), std::nullopt);
    form.host = "git.example.org";
    EXPECT_EQ(form.hostKeyPage(), "https://git.example.org");
    form.setService("github");
    EXPECT_EQ(form.host, "git.example.org");
    EXPECT_EQ(form.hostKeyPage(), "https://github.com/settings/ssh/new");
    form.host = "GitHub.com";   // the default in other letters is the person's own
    form.setService("bitbucket");
    EXPECT_EQ(form.host, "GitHub.com");
}

TEST(GitAccountForm, DraftChecksInOrder)
{
    struct Case {
        const char* what;
        std::string label, host, email;
        std::string problem;
    };
    const Case cases[] = {
        {"no name", "  ", "github.com", "", "Give the account a name, for example Work."},
        {"short host", "Work", "ab", "", "Enter the host name only, for example github.com."},
        {"host with a space", "Work", "git hub.com", "", "Enter the host name only, for example github.com."},
        {"host with an owner", "Work", "github.com/acme", "", "Enter the host name only, for example github.com."},
        {"bad e-mail", "Work", "github.com", "ann.example", "That doesn't look like an email address."},
        {"fine", "Work", " GitHub.COM ", "", "<draft>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GitAccountForm form(std::nullopt, std::nullopt, true);
        form.label = c.label;
        form.host = c.host;
        form.email = c.email;
        EXPECT_EQ(problemOf(form.draft()), c.problem);
    }
    GitAccountForm form(std::nullopt, std::nullopt, true);
    form.label = " Work ";
    form.host = " GitHub.COM ";
    form.rules = "github.com/Acme\r\n\n  GITHUB.COM/acme \ngitlab.com\n\t\n";
    const auto& draft = draftOf(form.draft());
    EXPECT_EQ(draft.host, "github.com");
    EXPECT_EQ(draft.label, "Work");
    EXPECT_EQ(draft.rules, (std::vector<std::string>{"github.com/acme", "gitlab.com"}));
    EXPECT_EQ(draft.newSecret, std::nullopt);
    EXPECT_FALSE(draft.clearSecret);
}

TEST(GitAccountForm, SecretDecisions)
{
    const auto key = git::OpenSshKeys::generate("k");
    const AccountSecret keyOnly{.privateKey = key.privateKeyPem};
    const AccountSecret keyAndToken{.privateKey = key.privateKeyPem, .token = "old"};

    // Not in this computer's vault: plain fields save, secret changes are refused.
    GitAccountForm elsewhere(savedRow("github"), std::nullopt, false);
    EXPECT_FALSE(elsewhere.canKeep());
    elsewhere.label = "Renamed";
    EXPECT_EQ(problemOf(elsewhere.draft()), "<draft>");
    elsewhere.dropKey();   // no saved key is visible: nothing changes
    EXPECT_EQ(problemOf(elsewhere.draft()), "<draft>");
    elsewhere.token = "ghp_new";
    EXPECT_EQ(problemOf(elsewhere.draft()),
              "This account's saved secrets aren't in this computer's vault, so they can't be changed here.");
    GitAccountForm generated(savedRow("github"), std::nullopt, false);
    generated.generateKey();
    EXPECT_EQ(problemOf(generated.draft()), problemOf(elsewhere.draft()));

    // Removing the only secret clears it; with a token the token stays.
    GitAccountForm drop(savedRow("github"), keyOnly, true);
    drop.dropKey();
    EXPECT_TRUE(draftOf(drop.draft()).clearSecret);
    GitAccountForm dropWithToken(savedRow("github"), keyAndToken, true);
    dropWithToken.dropKey();
    EXPECT_EQ(draftOf(dropWithToken.draft()).newSecret, (AccountSecret{.token = "old"}));

    // A typed token keeps the saved key, and is cleaned.
    GitAccountForm typed(savedRow("github"), keyOnly, true);
    typed.token = " export GH_TOKEN=ghp_typed ";
    typed.token = " 'ghp_typed' ";
    EXPECT_EQ(draftOf(typed.draft()).newSecret, (AccountSecret{.privateKey = key.privateKeyPem, .token = "ghp_typed"}));
    GitAccountForm cleared(savedRow("github"), keyAndToken, true);
    cleared.clearToken = true;
    EXPECT_EQ(draftOf(cleared.draft()).newSecret, (AccountSecret{.privateKey = key.privateKeyPem}));
}

TEST(GitAccountForm, KeysFromSshKeygen)
{
    testsupport::TempDir dir;
    GitAccountForm form(std::nullopt, std::nullopt, true);
    form.email = " ann@example.test ";
    form.generateKey();
    ASSERT_TRUE(form.publicKey);
    EXPECT_TRUE(form.publicKey->ends_with(" ann@example.test (Ostrel)"));
    EXPECT_EQ(form.keyInfo(), "New key ready: it is saved when you save the account. " + form.fingerprint());
    EXPECT_EQ(form.fingerprint().rfind("SHA256:", 0), 0u);

    const std::string plain = keyFromSshKeygen(dir, "ed", "-t ed25519 -N ''");
    ASSERT_TRUE(form.importKey(plain));
    EXPECT_EQ(form.newPrivateKey, plain);   // kept exactly as read
    const auto before = form;
    for (const auto& refused : {keyFromSshKeygen(dir, "rsa", "-t rsa -b 2048 -N ''"),
                                keyFromSshKeygen(dir, "enc", "-t ed25519 -N 'secret words'"), std::string("not a key")}) {
        EXPECT_FALSE(form.importKey(refused));
        EXPECT_EQ(form.publicKey, before.publicKey);
        EXPECT_EQ(form.newPrivateKey, before.newPrivateKey);
    }
    form.dropKey();
    EXPECT_TRUE(form.removeKey);
    form.generateKey();
    EXPECT_FALSE(form.removeKey);
    EXPECT_EQ(GitAccountForm::fingerprint("ssh-ed25519"), "");
    EXPECT_EQ(GitAccountForm::fingerprint("ssh-ed25519 not*base64"), "");
}

TEST(ServiceAccountForm, ConnectorDrafts)
{
    struct Case {
        const char* what;
        bool isUrl;
        std::string address;
        std::string envText;
        std::string problem;
    };
    const Case cases[] = {
        {"short address", true, "ab", "", "Enter the web address or the command."},
        {"long address", true, "https://" + std::string(193, 'a'), "", "Enter the web address or the command."},
        {"remote http", true, "http://192.168.1.5/mcp", "", "A web address must start with https:// (http:// is only for this computer)."},
        {"local http", true, "http://127.0.0.2/mcp", "", "<draft>"},
        {"program that is a URL", false, "HTTPS://x.example", "", "That looks like a web address. Choose Web address (URL), or enter a command."},
        {"program", false, "npx -y server", "", "<draft>"},
        {"no equals", false, "npx -y server", "  JUSTNAME ", "\"JUSTNAME\" isn't NAME=value."},
        {"leading equals", false, "npx -y server", "=x", "\"=x\" isn't NAME=value."},
        {"digit first", false, "npx -y server", "1A=x", "\"1A=x\" isn't NAME=value."},
        {"mask without saved value", false, "npx -y server", "C=\u2022\u2022\u2022\u2022", "C has no saved value to keep. Type its value."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceAccountForm form("mcp", std::nullopt, std::nullopt, true);
        form.label = "Tools";
        form.isUrl = c.isUrl;
        form.address = c.address;
        form.envText = c.envText;
        EXPECT_EQ(problemOf(form.draft()), c.problem);
    }
    ServiceAccountForm form("mcp", std::nullopt, std::nullopt, true);
    form.label = "Tools";
    form.isUrl = false;
    form.address = "npx -y server";
    form.envText = "A=1\r\nB=2\n\nC = 3\na=4";
    EXPECT_EQ(draftOf(form.draft()).newSecret,
              (AccountSecret{.env = std::vector<EnvPair>{{"a", "4"}, {"B", "2"}, {"C", " 3"}}}));

    std::string name(81, 'n');
    form.label = name;
    EXPECT_EQ(problemOf(form.draft()), "That name is too long.");
    form.label = name.substr(1);
    EXPECT_EQ(problemOf(form.draft()), "<draft>");
}

TEST(ServiceAccountForm, SavedConnectorSecretsAreKeptUnseen)
{
    data::AccountRow row = savedRow("mcp");
    row.host = "https://mcp.example.com";
    const AccountSecret saved{.token = "tok", .env = std::vector<EnvPair>{{"A", "alpha"}, {"B", "beta"}}};
    ServiceAccountForm form("mcp", row, saved, true);
    EXPECT_EQ(form.envText, "A=\u2022\u2022\u2022\u2022\nB=\u2022\u2022\u2022\u2022");
    EXPECT_EQ(draftOf(form.draft()).newSecret, saved);
    form.envText = "a=\u2022\u2022\u2022\u2022";
    EXPECT_EQ(draftOf(form.draft()).newSecret, (AccountSecret{.token = "tok", .env = std::vector<EnvPair>{{"a", "alpha"}}}));
    form.bearer = "   ";
    form.envText = "";
    const auto& cleared = draftOf(form.draft());
    EXPECT_EQ(cleared.newSecret, std::nullopt);
    EXPECT_TRUE(cleared.clearSecret);

    ServiceAccountForm elsewhere("mcp", row, std::nullopt, false);
    elsewhere.address = "x";   // an earlier check is reported first
    EXPECT_EQ(problemOf(elsewhere.draft()), "Enter the web address or the command.");
    elsewhere.address = "https://mcp.example.com";
    EXPECT_EQ(problemOf(elsewhere.draft()), "This login's saved secrets aren't in this computer's vault, so they can't be changed here.");
}

TEST(ServiceAccountForm, ServiceLogins)
{
    ServiceAccountForm unknown("nope", std::nullopt, std::nullopt, true);
    unknown.label = "x";
    EXPECT_EQ(problemOf(unknown.draft()), "Ostrel doesn't know the service 'nope'.");

    data::AccountRow row = savedRow("aws");
    const AccountSecret saved{.env = std::vector<EnvPair>{{"AWS_ACCESS_KEY_ID", "AKIAEXAMPLE"}, {"AWS_SECRET_ACCESS_KEY", "secretvalue"}}};
    ServiceAccountForm form("aws", row, saved, true);
    EXPECT_EQ(form.values.at("AWS_ACCESS_KEY_ID"), "AKIAEXAMPLE");
    EXPECT_EQ(form.values.count("AWS_SECRET_ACCESS_KEY"), 0u);   // a saved secret is never loaded
    const auto& field = form.kind->fields[1];
    EXPECT_EQ(form.caption(field), "Secret access key  (saved: type a new one to replace it)");
    EXPECT_EQ(form.caption(form.kind->fields[2]), "Region (optional)");
    form.values["AWS_DEFAULT_REGION"] = "eu-west-1";
    const auto& draft = draftOf(form.draft());
    EXPECT_EQ(draft.host, "aws");
    EXPECT_EQ(draft.newSecret, (AccountSecret{.env = std::vector<EnvPair>{{"AWS_ACCESS_KEY_ID", "AKIAEXAMPLE"},
                                                                          {"AWS_SECRET_ACCESS_KEY", "secretvalue"},
                                                                          {"AWS_DEFAULT_REGION", "eu-west-1"}}}));

    // A token of another service warns once; the second press saves.
    ServiceAccountForm pasted("openai", std::nullopt, std::nullopt, true);
    pasted.label = "AI";
    pasted.values["OPENAI_API_KEY"] = "sk-ant-abcdef";
    const auto first = pasted.evaluate();
    ASSERT_TRUE(std::holds_alternative<FormProblem>(first));
    EXPECT_TRUE(std::get<FormProblem>(first).isWarning);
    EXPECT_TRUE(std::holds_alternative<AccountDraft>(pasted.evaluate()));
}

#include "OstrelAppCore/Accounts/AccountChecks.h"
#include "OstrelAppCore/Accounts/CliTools.h"
#include "OstrelAppCore/Accounts/ServiceForm.h"
#include "OstrelData/ServiceCatalog.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace ostrel;
using namespace ostrel::core;
using data::FieldKind;
using data::ServiceField;

namespace {

// A table of the test's own: every kind of field, test and live modes, a marker and a power rule.
data::CatalogTable testTable()
{
    data::CatalogTable table;
    table.categoryOrder = {"Other"};
    data::ServiceKind pay{"pay", "Pay", "Other", "paycli",
                          {ServiceField{"PAY_KEY", "API key", FieldKind::Secret, false, {}, std::nullopt, std::nullopt},
                           ServiceField{"PAY_URL", "Server", FieldKind::Url, true, {}, std::nullopt, std::nullopt},
                           ServiceField{"PAY_REGION", "Region", FieldKind::Choice, false, {{"eu", "Europe"}, {"us", "US"}}, std::string("eu"), std::nullopt},
                           ServiceField{"PAY_NOTE", "Note", FieldKind::Text, true, {}, std::nullopt, std::nullopt}},
                          "true", std::nullopt, data::ModeSpec{{"pk_test_"}, {"pk_live_"}}, std::nullopt};
    data::ServiceKind quiet{"quiet", "Quiet", "Other", "", {ServiceField{"Q", "Token", FieldKind::Secret, false, {}, std::nullopt, std::nullopt}},
                            "  ", std::nullopt, std::nullopt, std::nullopt};
    table.services = {pay, quiet};
    table.tokenMarkers = {{"q_", "quiet"}};
    table.powerKeys = {{"pay", "pk_live_admin_", "This key can do everything."}};
    return table;
}

struct TestTable {
    TestTable() { data::ServiceCatalog::setTableForTests(testTable()); }
    ~TestTable() { data::ServiceCatalog::setTableForTests(std::nullopt); }
};

} // namespace

TEST(ServiceForm, EvaluatesFieldsInOrder)
{
    TestTable table;
    const auto& pay = *data::ServiceCatalog::find("pay");
    using Values = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        Values typed;
        Values saved;
        std::optional<std::string> mode;
        std::optional<std::string> error;
        std::optional<std::string> field;
    };
    const Case cases[] = {
        {"secret needed", {}, {}, "test", "API key is needed.", "PAY_KEY"},
        {"bad url", {{"PAY_KEY", "k"}, {"PAY_URL", "http://x.example"}}, {}, "test",
         "Server should be a host name such as api.example.com, or an address that starts with https://.", "PAY_URL"},
        {"bad choice", {{"PAY_KEY", "k"}, {"PAY_REGION", "mars"}}, {}, "test", "Pick one of the choices for Region.", "PAY_REGION"},
        {"too long", {{"PAY_KEY", "k"}, {"PAY_NOTE", std::string(4001, 'n')}}, {}, "test", "Note is too long.", "PAY_NOTE"},
        {"no mode", {{"PAY_KEY", "k"}}, {}, std::nullopt, "Choose Test account or Live account.", "mode"},
        {"saved secret kept", {}, {{"PAY_KEY", "old"}}, "live", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome = ServiceForm::evaluate(pay, c.typed, c.saved, c.mode, {});
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.errorField, c.field);
    }
    const auto ok = ServiceForm::evaluate(pay, {{"PAY_KEY", " export PAY_KEY='pk_test_1' "}, {"PAY_URL", "api.example.com"}},
                                          {}, "test", {});
    ASSERT_TRUE(ok.env);
    EXPECT_EQ(*ok.env, (std::vector<std::pair<std::string, std::string>>{
                           {"PAY_KEY", "pk_test_1"}, {"PAY_URL", "api.example.com"}, {"PAY_REGION", "eu"}}));
    EXPECT_EQ(ok.mode, "test");
}

TEST(ServiceForm, WarningsShowOnceEach)
{
    TestTable table;
    const auto& pay = *data::ServiceCatalog::find("pay");
    const std::map<std::string, std::string> typed{{"PAY_KEY", "pk_live_admin_1"}};
    const auto first = ServiceForm::evaluate(pay, typed, {}, "test", {});
    EXPECT_EQ(first.warning, "This key can do everything. This looks like a live key, but Test account is chosen. "
                             "Press the button again to save it anyway.");
    EXPECT_EQ(first.warningKinds, (std::vector<std::string>{"power", "mode"}));
    EXPECT_EQ(first.env, std::nullopt);
    const auto second = ServiceForm::evaluate(pay, typed, {}, "test", {"power", "mode"});
    EXPECT_EQ(second.warning, std::nullopt);
    EXPECT_TRUE(second.env);

    const auto other = ServiceForm::evaluate(pay, {{"PAY_KEY", "q_123"}}, {}, "live", {});
    EXPECT_EQ(other.warningKinds, std::vector<std::string>{"service"});
    // A saved secret is not typed now: it is not warned about again.
    EXPECT_EQ(ServiceForm::evaluate(pay, {}, {{"PAY_KEY", "q_123"}}, "live", {}).warning, std::nullopt);
}

TEST(KeyFile, ReadsOnlySmallRegularTextFiles)
{
    testsupport::TempDir dir;
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    };
    const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n";
    ::mkfifo((dir / "fifo").c_str(), 0600);
    struct Case {
        const char* what;
        std::string path;
        std::optional<std::string> kind;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"missing", (dir / "none").string(), std::nullopt, "That file was not found."},
        {"a folder", dir.path().string(), std::nullopt, "That file was not found."},
        {"a FIFO", (dir / "fifo").string(), std::nullopt, "That file could not be read."},
        {"a device", "/dev/zero", std::nullopt, "That file could not be read."},
        {"too big", write("big", std::string(65537, 'a')), std::nullopt, "That file is too big to be a key file."},
        {"exactly the limit", write("limit", std::string(65536, 'a')), std::nullopt, std::nullopt},
        {"not UTF-8", write("bin", "\xff\xfe\x00"), std::nullopt, "That file is not text, so it is not a key file."},
        {"json key", write("key.json", R"({"private_key":"k","client_email":"a@b.c"})"), std::string("json"), std::nullopt},
        {"json without e-mail", write("bad.json", R"({"private_key":"k"})"), std::string("json"),
         "That file is not a service account key: it needs a private key and a client e-mail."},
        {"p8", write("key.p8", pem), std::string("p8"), std::nullopt},
        {"p8 that is not", write("no.p8", "hello"), std::string("p8"), "That file is not a private key in PEM form."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto loaded = KeyFile::load(c.path, c.kind);
        EXPECT_EQ(loaded.error, c.error);
        EXPECT_EQ(loaded.text.has_value(), !c.error.has_value());
    }
}

TEST(AccountChecks, WhenALoginHasAndNeedsACheck)
{
    TestTable table;
    auto row = [](std::string service, std::string host = "") {
        data::AccountRow account;
        account.service = std::move(service);
        account.host = std::move(host);
        return account;
    };
    const AccountSecret token{.token = "t"};
    const AccountSecret other{.token = "u"};
    struct Case {
        const char* what;
        data::AccountRow account;
        bool hasCheck;
        std::optional<AccountSecret> saved, before;
        bool checkAfterSave;
    };
    const Case cases[] = {
        {"git host, new token", row("github"), true, token, std::nullopt, false},   // no web plan exists
        {"git host, no secret", row("other"), true, std::nullopt, std::nullopt, false},
        {"connector on the web", row("mcp", "HTTPS://x.example"), true, token, std::nullopt, true},
        {"connector command", row("mcp", "npx server"), false, token, std::nullopt, false},
        {"service with a check command", row("pay"), true, token, other, true},
        {"same secret as before", row("pay"), true, token, token, false},
        {"blank check command", row("quiet"), false, token, std::nullopt, false},
        {"unknown service", row("nope"), false, token, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(AccountChecks::hasCheck(c.account), c.hasCheck);
        EXPECT_EQ(AccountChecks::shouldCheckAfterSave(c.account, c.saved, c.before), c.checkAfterSave);
    }
}

TEST(CliToolList, CatalogueRows)
{
    EXPECT_EQ(CliToolList::all().size(), 72u);
    EXPECT_EQ(CliToolList::all().front().service, "digitalocean");
    EXPECT_EQ(CliToolList::all().back().service, "customerio");
    std::set<std::string> services;
    for (const auto& tool : CliTools::tools()) {
        EXPECT_TRUE(services.insert(tool.service).second) << tool.service;
        EXPECT_NE(data::ServiceCatalog::find(tool.service), nullptr) << "no catalogue row for " << tool.service;
        EXPECT_EQ(std::holds_alternative<CliTools::Release>(tool.way), tool.asset.has_value()) << tool.service;
    }
    const auto* fly = CliTools::toolFor("flyio");
    ASSERT_TRUE(fly);
    EXPECT_EQ(fly->cli, "fly");
    EXPECT_EQ(fly->exe, "flyctl");
    EXPECT_EQ(CliTools::toolFor("huggingface")->altPrograms, std::vector<std::string>{"huggingface-cli"});
    EXPECT_TRUE(std::get<CliTools::Brew>(CliTools::toolFor("gcloud")->way).cask);
    EXPECT_FALSE(std::get<CliTools::Brew>(CliTools::toolFor("aws")->way).cask);
    for (const char* none : {"github", "", "Stripe"})
        EXPECT_EQ(CliTools::toolFor(none), nullptr) << none;
    auto copy = *fly;
    copy.exe = "other";
    copy.altPrograms = {"x"};
    EXPECT_EQ(copy, *fly);
    auto brewed = *CliTools::toolFor("aws");
    brewed.way = CliTools::Brew{true};
    EXPECT_NE(brewed, *CliTools::toolFor("aws"));
}

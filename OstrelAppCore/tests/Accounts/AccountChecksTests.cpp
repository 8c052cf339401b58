#include "OstrelAppCore/Accounts/AccountChecks.h"
#include "OstrelAppCore/Accounts/CheckDiagnosis.h"
#include "OstrelData/ServiceCatalog.h"
#include "OstrelPlatform/Http.h"
#include "OstrelPlatform/Paths.h"
#include "testsupport/HostileAnswers.h"
#include "testsupport/HttpServer.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

using namespace ostrel;
using namespace ostrel::core;
using data::FieldKind;
using data::ServiceField;
using namespace std::chrono_literals;

namespace {

data::ServiceKind checkRow(std::string id, std::string command)
{
    return data::ServiceKind{id, "Checked", "Other", "checkcli",
                             {ServiceField{"CHECK_TOKEN", "Token", FieldKind::Secret, false, {}, std::nullopt, std::nullopt},
                              ServiceField{"CHECK_REGION", "Region", FieldKind::Text, true, {}, std::nullopt, std::nullopt}},
                             std::move(command), std::nullopt, std::nullopt, std::nullopt};
}

struct CheckTable {
    explicit CheckTable(std::vector<data::ServiceKind> rows)
    {
        data::CatalogTable table;
        table.categoryOrder = {"Other"};
        table.services = std::move(rows);
        data::ServiceCatalog::setTableForTests(table);
    }
    ~CheckTable() { data::ServiceCatalog::setTableForTests(std::nullopt); }
};

data::AccountRow account(std::string service, std::string host = "")
{
    data::AccountRow row;
    row.service = std::move(service);
    row.host = std::move(host);
    row.label = "Work";
    return row;
}

const AccountSecret loginSecret{.env = std::vector<EnvPair>{{"CHECK_TOKEN", "s3cret-value"}, {"CHECK_REGION", "eu-west-1"}}};

} // namespace

TEST(CheckDiagnosis, ClassifiesAndWrites)
{
    struct Case {
        const char* output;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {"An error occurred (InvalidClientTokenId) when calling", "AWS doesn't recognise this access key ID."},
        {"ExpiredToken ... AccessDenied", "The key or token has expired."},
        {"Could not connect to the endpoint URL", "The region isn't set or isn't valid."},
        {"error from OpenSSL library", "The tool couldn't reach the service."},
        {"HTTP 401 from server", "The service rejected the login."},
        {"code 4012", std::nullopt},
        {"got 429", "The service is limiting requests right now."},
        {"Rate Limit reached", "The service is limiting requests right now."},
        {"all fine", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckDiagnosis::classify(c.output).first, c.reason) << c.output;

    EXPECT_EQ(CheckDiagnosis::failed("tool", "tool check", 3, "a\n\n  \t\nb\nc\nd\ne\nf"),
              "tool failed (exit code 3) without saying why.\nDetails: a b c d\nRan: tool check  (exit code 3)");
    EXPECT_EQ(CheckDiagnosis::failed("tool", "c", -1, ""),
              "tool failed (exit code -1) without saying why.\nDetails: the tool printed nothing.\nRan: c  (exit code -1)");
    const std::string long500(500, 'x');
    EXPECT_NE(CheckDiagnosis::failed("t", "c", 1, long500).find("Details: " + long500 + "\n"), std::string::npos);
    EXPECT_NE(CheckDiagnosis::failed("t", "c", 1, long500 + "y").find("Details: " + long500 + "\u2026\n"), std::string::npos);

    const std::string text = CheckDiagnosis::failed("aws", "aws sts get-caller-identity", 255, "AccessDenied");
    EXPECT_EQ(CheckDiagnosis::oneLine(text), "The login is valid but isn't allowed to do this. Try: Check the permissions of the user "
                                             "or token (for AWS, the IAM policy attached to the user). Some tokens are limited "
                                             "to one project or one action.");
    const auto parts = CheckDiagnosis::parts(text + "\nTryout: not a label");
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[0].first, "");
    EXPECT_EQ(parts[1].first, "Try");
    EXPECT_EQ(parts[2], (std::pair<std::string, std::string>{"Details", "AccessDenied"}));
    EXPECT_EQ(parts[3], (std::pair<std::string, std::string>{"Ran", "aws sts get-caller-identity  (exit code 255)"}));
    EXPECT_EQ(parts[4].first, "");

    const std::string missing = CheckDiagnosis::toolMissing("doctl", 7);
    EXPECT_TRUE(CheckDiagnosis::isToolMissing(missing));
    EXPECT_FALSE(CheckDiagnosis::isToolMissing("Wasn't found on this computer"));
    EXPECT_EQ(CheckDiagnosis::oneLine(missing), "doctl wasn't found on this computer. Try: press Install doctl on this account's "
                                                "card. If you installed it yourself a moment ago, press Test login again.");
    EXPECT_EQ(CheckDiagnosis::timedOut("x", 40).substr(0, 26), "x didn't answer in 40 seco");
    EXPECT_EQ(AccountChecks::savedLine(true, "Connected to a.").text, "Saved. Connected to a.");
    EXPECT_EQ(AccountChecks::savedLine(false, missing), (AccountChecks::SavedLine{"Saved. " + CheckDiagnosis::oneLine(missing), false}));
    EXPECT_EQ(AccountChecks::savedLine(false, "Nope.\nDetails: x"),
              (AccountChecks::SavedLine{"Saved, but the check didn't pass: Nope.", true}));
}

TEST(AccountChecks, AddressesAndServerNames)
{
    struct Case {
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"https://mcp.example.com/mcp", true}, {"HTTPS://MCP.EXAMPLE.COM", true}, {"http://localhost:8080/mcp", true},
        {"http://127.0.0.2/", true},           {"http://[::1]:3000/", true},     {"http://192.168.1.5/", false},
        {"http://127.evil.example/", false},   {"ftp://x.example/", false},      {"mcp.example.com", false},
        {"https://", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AccountChecks::isAllowedAddress(c.address), c.allowed) << c.address;

    EXPECT_EQ(AccountChecks::serverName(R"(  {"result":{"serverInfo":{"name":"Tools"}}})"), "Tools");
    EXPECT_EQ(AccountChecks::serverName("event: message\n data: {\"result\":{\"serverInfo\":{\"name\":\"S\"}}}\ndata: {}\n"), "S");
    EXPECT_EQ(AccountChecks::serverName("<html>hi</html>"), std::nullopt);
    EXPECT_EQ(AccountChecks::serverName(R"({"result":{"serverInfo":{"name":5}}})"), std::nullopt);
}

TEST(AccountChecks, ProbesConnectors)
{
    std::atomic<int> mode = 0;
    // A whole, well-formed introduction padded to 15 MB with a list of zeros, whose tree would be
    // some twenty times that.
    std::string padded = R"({"jsonrpc":"2.0","id":1,"result":{"serverInfo":{"name":"Padded"}},"pad":[0)";
    while (padded.size() < 15'000'000)
        padded += ",0";
    padded += "]}";
    testsupport::HttpServer server([&](const testsupport::HttpExchange& exchange) {
        switch (mode.load()) {
        case 0:
            return testsupport::HttpReply::json(200, R"({"jsonrpc":"2.0","id":1,"result":{"serverInfo":{"name":"Tools"}}})");
        case 1: {
            testsupport::HttpReply reply;
            reply.headers = {{"Content-Type", "text/event-stream"}};
            reply.body = "event: message\ndata: {\"result\":{\"serverInfo\":{\"name\":\"Streamed\"}}}\n\n";
            return reply;
        }
        case 2:
            return testsupport::HttpReply{200, {{"Content-Type", "text/html"}}, "<html></html>", {}, false, false};
        case 3:
            return testsupport::HttpReply{401, {}, "", {}, false, false};
        case 4:
            return testsupport::HttpReply{500, {}, "", {}, false, false};
        case 5:
            return testsupport::HttpReply{302, {{"Location", "https://elsewhere.example/"}}, "", {}, false, false};
        case 6:
            return testsupport::HttpReply::json(200, padded);
        default:
            (void)exchange;
            return testsupport::HttpReply{};
        }
    });
    const std::string address = server.url() + "/mcp";
    struct Case {
        int mode;
        bool ok;
        const char* message;
    };
    const Case cases[] = {
        {0, true, "Connected to Tools."},
        {1, true, "Connected to Streamed."},
        {2, true, "The server answered, but didn't introduce itself as an MCP server."},
        {3, false, "The server refused the token (401)."},
        {4, false, "The server answered 500."},
        {5, false, "The server answered 302."},
        {6, false, "Couldn't reach it: The server's answer was too large."},
    };
    const testsupport::PeakMemory peak;
    for (const auto& c : cases) {
        mode = c.mode;
        const auto result = AccountChecks::testMcp(address, std::string("tok-1"));
        EXPECT_EQ(result.ok, c.ok) << c.mode;
        EXPECT_EQ(result.message, c.message);
    }
    // The server's own copy of the padded answer is in this process too.
    EXPECT_LT(peak.riseBytes(), uint64_t{64} << 20);
    const auto first = server.requests().front();
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.body.size(), 151u);
    EXPECT_EQ(first.body, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"Ostrel","version":"1"}}})");
    EXPECT_EQ(first.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(first.header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(first.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(AccountChecks::testMcp("http://192.168.1.5/mcp", std::nullopt).message,
              "The address must start with https:// (http:// only for this computer).");

    // A server that never answers: the given session's limit decides.
    testsupport::HttpServer silent([&](const testsupport::HttpExchange&) {
        silent.waitForStop(30s);
        return testsupport::HttpReply{};
    });
    platform::Http::Options quick;
    quick.timeout = 1s;
    platform::Http http(quick);
    EXPECT_EQ(AccountChecks::testMcp(silent.url(), std::nullopt, &http).message, "Couldn't reach it: no answer in time.");
    silent.stop();
}

TEST(AccountChecks, TestDecisions)
{
    CheckTable table({checkRow("blank", "   "), checkRow("checked", "true")});
    struct Case {
        const char* what;
        data::AccountRow account;
        std::optional<AccountSecret> secret;
        AccountChecks::Result result;
    };
    const Case cases[] = {
        {"no secret", account("checked"), std::nullopt,
         {false, "This login's secrets aren't in this computer's vault, so it can't be tested."}},
        {"a program connector", account("mcp", "npx server"), loginSecret,
         {false, "This connector starts a program, which is run by the tool that uses it. Ostrel can only test connectors "
                 "that have a web address."}},
        {"a git host", account("github"), loginSecret, {false, "Git logins are tested by using them with git or ssh."}},
        {"no check command", account("blank"), loginSecret,
         {true, "Checked has no sign-in check command. Use Open shell with it and try checkcli; the login is set there.", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(AccountChecks::test(c.account, c.secret), c.result);
    }
    EXPECT_EQ(AccountChecks::check(account("other"), loginSecret).message,
              "There is no standard way to check a token for this kind of git host. Try a git command with it.");
    EXPECT_EQ(AccountChecks::check(account("github"), loginSecret).message,
              "Add the token and a username (for Bitbucket), then test again. Git logins are also tested by using them with "
              "git or ssh.");
    EXPECT_EQ(AccountChecks::secretValues(account("checked"), loginSecret), std::vector<std::string>{"s3cret-value"});
    EXPECT_EQ(AccountChecks::variables(account("checked"), loginSecret),
              (std::map<std::string, std::string>{{"CHECK_REGION", "eu-west-1"}, {"CHECK_TOKEN", "s3cret-value"}}));
}

// Check commands through the real shells, with the login's variables and blanked output.
TEST(AccountChecks, RunsCheckCommands)
{
    CheckTable table({
        checkRow("prints", "echo \"token $CHECK_TOKEN in $CHECK_REGION via $0\""),
        checkRow("missing", "no-such-tool-anywhere --version"),
        checkRow("fails", "echo 'Error: 401 Unauthorized' >&2; exit 1"),
        checkRow("flood", "head -c 3000000 /dev/zero | tr '\\0' x; exit 1"),
        checkRow("profile", "echo \"from profile: $FROM_PROFILE\""),
    });
    const auto printed = AccountChecks::test(account("prints"), loginSecret, nullptr, std::string("/bin/sh"));
    EXPECT_TRUE(printed.ok);
    EXPECT_EQ(printed.message, "token \u2022\u2022\u2022\u2022 in eu-west-1 via /bin/sh");

    const auto missing = AccountChecks::test(account("missing"), loginSecret, nullptr, std::string("/bin/sh"));
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(CheckDiagnosis::isToolMissing(missing.message)) << missing.message;

    const auto failed = AccountChecks::test(account("fails"), loginSecret, nullptr, std::string("/bin/sh"));
    EXPECT_EQ(CheckDiagnosis::oneLine(failed.message).substr(0, 31), "The service rejected the login.");

    const auto flood = AccountChecks::test(account("flood"), loginSecret, nullptr, std::string("/bin/sh"));
    EXPECT_FALSE(flood.ok);
    EXPECT_LT(flood.message.size(), 2000u);   // the failure excerpt is cut, the pipe drained

    // bash runs as a login shell and reads the person's profile.
    std::ofstream(platform::Paths::home() / ".bash_profile") << "export FROM_PROFILE=yes\n";
    EXPECT_EQ(AccountChecks::test(account("profile"), loginSecret, nullptr, std::string("/bin/bash")).message,
              "from profile: yes");
}

TEST(AccountChecks, ATimeOutLeavesNoProcessBehind)
{
    const std::string pidFile = (platform::Paths::privateTemp() / "check-child.pid").string();
    CheckTable table({checkRow("slow", "sleep 300 & echo $! > '" + pidFile + "'; wait")});
    const auto started = std::chrono::steady_clock::now();
    const auto result = AccountChecks::test(account("slow"), loginSecret, nullptr, std::string("/bin/sh"), 1s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(result.message, CheckDiagnosis::timedOut("checkcli", 1));
    pid_t child = 0;
    std::ifstream(pidFile) >> child;
    ASSERT_GT(child, 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::kill(child, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);   // polling the condition
    EXPECT_NE(::kill(child, 0), 0);
}

// The two ways a login is checked here: one MCP "initialize" probe to a connector's web
// address, or the service's check command run in the person's login shell with the login's
// variables. Tool output is blanked of the login's secrets before anything is decided on it.

#include "OstrelAppCore/Accounts/AccountChecks.h"

#include "OstrelAppCore/Accounts/CheckDiagnosis.h"
#include "OstrelData/JSONValue.h"
#include "OstrelData/ServiceCatalog.h"
#include "OstrelPlatform/Http.h"
#include "OstrelPlatform/Process.h"
#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Url.h"

#include <arpa/inet.h>
#include <filesystem>

namespace ostrel::core {

namespace {

// Kept of each output stream; past it the check runs on and the rest is dropped.
constexpr size_t MaxCheckOutput = 1 << 20;

constexpr const char* ProbeBody =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"Ostrel","version":"1"}}})";

std::string cutTo(const std::string& text, size_t limit)
{
    const std::u16string wide = platform::Text::toUtf16(text);
    return wide.size() <= limit ? text : platform::Text::toUtf8(wide.substr(0, limit)) + "\u2026";
}

AccountChecks::Result runCheck(const data::ServiceKind& kind, const std::string& line, const std::string& shell,
                               const std::map<std::string, std::string>& env, const std::vector<std::string>& secrets,
                               std::chrono::seconds timeout)
{
    platform::ProcessSpec spec{shell, {}};
    spec.argumentZero = shell;              // the shell's $0, which a check line may print
    const std::string name = spec.program.filename().string();
    if (name != "sh" && name != "dash")
        spec.arguments.push_back("-l");
    spec.arguments.insert(spec.arguments.end(), {"-c", line});
    spec.environment = platform::Process::environmentWith(platform::Environment(env.begin(), env.end()));
    platform::ProcessOptions options;
    options.timeout = timeout;
    options.maxOutput = MaxCheckOutput;
    options.pastLimit = platform::ProcessOptions::PastLimit::Drain;
    platform::ProcessResult result;
    try {
        result = platform::Process::run(spec, options);
    } catch (const platform::ProcessStartError&) {
        return {false, CheckDiagnosis::failed(kind.cli, kind.checkCommand, -1, "Couldn't start the check: the shell " + shell + " could not be run.")};
    } catch (const TimeoutError&) {
        return {false, CheckDiagnosis::timedOut(kind.cli, static_cast<int>(timeout.count()))};
    }
    const int exitStatus = result.status.code.value_or(-1);
    const std::string joined = platform::Text::repairUtf8(result.output) + "\n" + platform::Text::repairUtf8(result.errors);
    const std::string text = data::ServiceCatalog::redact(platform::Text::trimWhitespaceAndNewlines(joined), secrets);
    if (exitStatus == 0)
        return {true, text.empty() ? std::string("The tool accepted the login.") : cutTo(text, 600)};
    if (exitStatus == 127
        || (platform::Text::containsCaseInsensitive(text, "not found") && platform::Text::toUtf16(text).size() < 200))
        return {false, CheckDiagnosis::toolMissing(kind.cli, CliTools::searchedFolderCount(kind.id))};
    return {false, CheckDiagnosis::failed(kind.cli, kind.checkCommand, exitStatus, text)};
}

} // namespace

bool AccountChecks::isAllowedAddress(const std::string& address)
{
    const auto url = platform::Url::parse(address);
    if (!url || url->scheme.empty() || url->host.empty())
        return false;
    const std::string scheme = platform::Text::asciiLowercased(url->scheme);
    std::string host = platform::Text::asciiLowercased(url->host);
    if (scheme == "https")
        return true;
    if (scheme != "http")
        return false;
    // Plain http carries the bearer token in the clear: only to this computer, by name or by
    // address literal, never to a name that merely begins with "127.".
    if (host == "localhost" || host == "[::1]" || host == "::1")
        return true;
    in_addr v4{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::optional<std::string> AccountChecks::serverName(const std::string& body)
{
    const std::string start = platform::Text::trimWhitespaceAndNewlines(body);
    std::string json;
    if (!start.empty() && start.front() == '{') {
        json = body;
    } else {
        size_t at = 0;
        bool found = false;
        while (!found && at <= body.size()) {
            size_t end = body.find('\n', at);
            if (end == std::string::npos)
                end = body.size();
            const std::string line = platform::Text::trimWhitespace(body.substr(at, end - at));
            if (line.rfind("data:", 0) == 0) {
                json = platform::Text::trimWhitespace(line.substr(5));
                found = true;
            }
            at = end + 1;
        }
        if (!found)
            return std::nullopt;
    }
    try {
        const auto value = data::JSONValue::parse(json);
        const auto* result = value.find("result");
        const auto* info = result && result->objectValue() ? result->find("serverInfo") : nullptr;
        const auto* name = info && info->objectValue() ? info->find("name") : nullptr;
        if (name && name->kind() == data::JSONValue::Kind::String)
            return name->stringValue();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

namespace {
constexpr size_t McpAnswerLimit = size_t{1} << 20;
} // namespace

AccountChecks::Result AccountChecks::testMcp(const std::string& address, const std::optional<std::string>& token,
                                             platform::Http* given)
{
    if (!isAllowedAddress(address) || !platform::Http::isValidUrl(address))
        return {false, "The address must start with https:// (http:// only for this computer)."};
    platform::Http::Options options;
    options.timeout = std::chrono::seconds(60);
    options.connectTimeout = std::chrono::seconds(15);
    std::unique_ptr<platform::Http> own;
    platform::Http* http = given;
    if (!http) {
        own = std::make_unique<platform::Http>(options);
        http = own.get();
    }
    platform::HttpRequest request;
    request.method = "POST";
    request.url = address;
    request.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Accept", "application/json, text/event-stream"}};
    if (token && !token->empty())
        request.headers.emplace_back("Authorization", "Bearer " + *token);
    request.body = toBytes(ProbeBody);
    request.timeout = std::chrono::seconds(60);
    // A session made here waits at most 15 seconds for a quiet server; a given one keeps its own limit.
    if (own)
        request.idleTimeout = std::chrono::seconds(15);
    else
        request.timeout = std::min<std::chrono::milliseconds>(*request.timeout, http->options().timeout);
    // The request carries the bearer token: a redirect is reported, never followed.
    request.followRedirects = platform::FollowRedirects::No;
    // An introduction is a few hundred bytes; the answer is held and read whole, and its tree
    // would be many times its size.
    request.maxBodyBytes = McpAnswerLimit;
    platform::HttpResponse response;
    try {
        response = http->send(request);
    } catch (const platform::HttpError& error) {
        if (error.kind() == platform::HttpError::Kind::Timeout)
            return {false, "Couldn't reach it: no answer in time."};
        return {false, std::string("Couldn't reach it: ") + error.what()};
    }
    const std::string status = std::to_string(response.status);
    if (response.status == 401 || response.status == 403)
        return {false, "The server refused the token (" + status + ")."};
    if (response.status >= 200 && response.status <= 299) {
        if (const auto name = serverName(platform::Text::repairUtf8(response.text())))
            return {true, "Connected to " + *name + "."};
        return {true, "The server answered, but didn't introduce itself as an MCP server."};
    }
    return {false, "The server answered " + status + "."};
}

AccountChecks::Result AccountChecks::test(const data::AccountRow& account, const std::optional<AccountSecret>& secret,
                                          platform::Http* http, const std::optional<std::string>& shell,
                                          std::chrono::seconds timeout)
{
    if (!secret)
        return {false, "This login's secrets aren't in this computer's vault, so it can't be tested."};
    if (account.service == data::ServiceCatalog::mcp) {
        if (platform::Text::lowercased(account.host).rfind("http", 0) == 0)
            return testMcp(account.host, secret->token, http);
        return {false, "This connector starts a program, which is run by the tool that uses it. Ostrel can only test "
                       "connectors that have a web address."};
    }
    const auto* kind = data::ServiceCatalog::find(account.service);
    if (!kind)
        return {false, "Git logins are tested by using them with git or ssh."};
    if (platform::Text::trimWhitespace(kind->checkCommand).empty())
        return {true, kind->name + " has no sign-in check command. Use Open shell with it and try " + kind->cli
                          + "; the login is set there.",
                true};
    const auto env = environment(account, secret);
    const auto secrets = secretValues(account, secret);
    const std::string chosenShell = shell ? *shell : CliTools::loginShell();
    std::string line = kind->checkCommand;
    if (const auto path = CliTools::pathFor(account.service)) {
        const auto dirs = CliTools::pathDirs(*path);
        if (!dirs.empty())
            line = "export PATH=" + CliTools::shellQuote(dirs.front()) + ":\"$PATH\"; " + kind->checkCommand;
    }
    return runCheck(*kind, line, chosenShell, env, secrets, timeout);
}

AccountChecks::Result AccountChecks::check(const data::AccountRow& account, const std::optional<AccountSecret>& secret,
                                           platform::Http* http, const std::optional<std::string>& shell,
                                           std::chrono::seconds timeout)
{
    if (secret && account.service != data::ServiceCatalog::mcp && !data::ServiceCatalog::find(account.service)) {
        if (account.service == "other")
            return {false, "There is no standard way to check a token for this kind of git host. Try a git command with it."};
        return {false, "Add the token and a username (for Bitbucket), then test again. Git logins are also tested by "
                       "using them with git or ssh."};
    }
    return test(account, secret, http, shell, timeout);
}

AccountChecks::SavedLine AccountChecks::savedLine(bool ok, const std::string& message)
{
    if (ok || CheckDiagnosis::isToolMissing(message))
        return {"Saved. " + CheckDiagnosis::oneLine(message), false};
    return {"Saved, but the check didn't pass: " + CheckDiagnosis::oneLine(message), true};
}

} // namespace ostrel::core

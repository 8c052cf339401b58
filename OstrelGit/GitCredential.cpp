#include "OstrelGit/GitCredential.h"

#include "OstrelData/JSONValue.h"
#include "OstrelGit/SocketServer.h"
#include "OstrelGit/UnixSocket.h"
#include "OstrelPlatform/Text.h"

#include <filesystem>
#include <sodium.h>
#include <unistd.h>

namespace ostrel::git {

using data::JSONObject;
using data::JSONValue;

namespace {

// A line of 64 KiB or more is refused.
constexpr size_t LineLimit = 65535;

std::string trimmed(std::string_view text, std::string_view set)
{
    const auto first = text.find_first_not_of(set);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(set);
    return std::string(text.substr(first, last - first + 1));
}

std::optional<JSONObject> parseObject(std::string_view text)
{
    try {
        JSONValue value = JSONValue::parse(text);
        if (const JSONObject* object = value.objectValue())
            return *object;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::string textMember(const JSONObject& object, std::string_view key)
{
    const JSONValue* value = object.find(key);
    return value && value->kind() == JSONValue::Kind::String ? *value->stringValue() : std::string();
}

// The compact form with sorted keys and every "/" escaped, the form peers of this helper
// have always written.
std::string sortedWithEscapedSlashes(const JSONValue& value)
{
    std::string text;
    try {
        text = value.sortedText();
    } catch (const JSONValue::EncodingError&) {
        return {};
    }
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '/')
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace

GitCredentialRequest GitCredentialRequest::parse(std::string_view input)
{
    GitCredentialRequest request;
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        std::string_view line = input.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            break;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0)
            continue;
        const std::string_view key = line.substr(0, equals);
        std::string value(line.substr(equals + 1));
        if (key == "protocol")
            request.protocol = std::move(value);
        else if (key == "host")
            request.host = std::move(value);
        else if (key == "path")
            request.path = std::move(value);
        else if (key == "username")
            request.username = std::move(value);
    }
    return request;
}

std::optional<GitCredentialRequest> GitCredentialRequest::fromJson(std::string_view text)
{
    const auto object = parseObject(text);
    if (!object)
        return std::nullopt;
    return GitCredentialRequest{textMember(*object, "Protocol"), textMember(*object, "Host"),
                                textMember(*object, "Path"), textMember(*object, "Username")};
}

std::string GitCredentialRequest::json() const
{
    const std::string text = sortedWithEscapedSlashes(
        JSONValue::obj({{"Host", host}, {"Path", path}, {"Protocol", protocol}, {"Username", username}}));
    return text.empty() ? "{}" : text;
}

std::optional<GitCredentialAnswer> GitCredentialAnswer::fromJson(std::string_view text)
{
    const auto object = parseObject(text);
    if (!object)
        return std::nullopt;
    const JSONValue* username = object->find("Username");
    const JSONValue* password = object->find("Password");
    if (!username || !password || username->kind() != JSONValue::Kind::String
        || password->kind() != JSONValue::Kind::String)
        return std::nullopt;
    return GitCredentialAnswer{*username->stringValue(), *password->stringValue()};
}

std::string GitCredentialAnswer::json() const
{
    try {
        return JSONValue::obj({{"Password", password}, {"Username", username}}).sortedText();
    } catch (const JSONValue::EncodingError&) {
        return "null";
    }
}

std::string GitCredentialAnswer::toGitOutput() const
{
    return "username=" + username + "\npassword=" + password + "\n";
}

std::string GitCredentialAnswer::description() const
{
    return "GitCredentialAnswer(" + username + ", ***)";
}

std::optional<std::string> CredentialRules::choose(const std::vector<AccountClaim>& claims,
                                                   const GitCredentialRequest& request)
{
    using platform::Text::lowercased;
    const std::string host = lowercased(request.host);
    std::string owner = trimmed(request.path, "/");
    owner = lowercased(owner.substr(0, owner.find('/')));

    int best = 0;
    std::optional<std::string> chosen;
    for (const auto& claim : claims) {
        for (const auto& raw : claim.rules) {
            const std::string rule = trimmed(lowercased(trimmed(raw, " \t")), "/");
            if (rule.empty())
                continue;
            const auto slash = rule.find('/');
            if (slash == std::string::npos) {
                if (rule == host && best == 0) {
                    chosen = claim.id;
                    best = 1;
                }
                continue;
            }
            const std::string ruleHost = rule.substr(0, slash);
            const std::string rest = rule.substr(slash + 1);
            if (ruleHost == host && (rest == owner || rest == "*") && !owner.empty()) {
                if (best != 2)
                    chosen = claim.id;
                best = 2;
            }
        }
    }
    if (chosen)
        return chosen;

    std::vector<const AccountClaim*> onHost;
    for (const auto& claim : claims)
        if (platform::Text::equalsCaseInsensitive(claim.host, request.host))
            onHost.push_back(&claim);
    if (!request.username.empty()) {
        std::vector<const AccountClaim*> named;
        for (const auto* claim : onHost)
            if (platform::Text::equalsCaseInsensitive(claim->username, request.username))
                named.push_back(claim);
        if (named.size() == 1)
            return named.front()->id;
    }
    if (onHost.size() == 1)
        return onHost.front()->id;
    return std::nullopt;
}

std::string GitCredentialBridge::defaultPath()
{
    if (const char* value = std::getenv(pathVariable); value && *value)
        return value;
    return (std::filesystem::path(UnixSocket::defaultFolder()) / "git-credential.sock").string();
}

struct GitCredentialBridge::Server::Core {
    std::unique_ptr<SocketServer> socket;
};

namespace {

// One deadline for the whole exchange: git's helper gives up after three seconds, so a caller
// that drips its request cannot keep the others waiting.
constexpr auto RequestLimit = std::chrono::seconds(2);
constexpr size_t MaxClients = 8;

void serveOne(int connection, const GitCredentialBridge::Resolve& resolve, const platform::CancelToken& stopping)
{
    platform::Deadline deadline = platform::Clock::now() + RequestLimit;
    std::string reply = "null";
    if (const auto line = UnixSocket::readLine(connection, LineLimit, deadline, stopping)) {
        const auto request = GitCredentialRequest::fromJson(*line);
        const UnixSocket::Peer peer(connection);
        // While the person is asked, the reply has the question's time; the helper waits as long.
        const auto asking = [&] {
            UnixSocket::writeAll(connection, asBytes(std::string(GitCredentialBridge::askingLine) + "\n"), deadline);
            deadline = platform::Clock::now() + std::chrono::seconds(int(GitCredentialBridge::QuestionSeconds));
        };
        if (request && request->protocol == "https") {
            // A question put to the person for this request goes the moment the helper does.
            const UnixSocket::HangUpWatch watch(connection, stopping);
            const platform::CancelToken ended = watch.token();
            if (const auto answer = resolve(*request, {peer, ended, asking}))
                reply = answer->json();
        }
    }
    reply += '\n';
    UnixSocket::writeAll(connection, asBytes(reply), deadline);
    sodium_memzero(reply.data(), reply.size());
}

} // namespace

GitCredentialBridge::Server::Server(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

GitCredentialBridge::Server::~Server()
{
    stop();
}

const std::string& GitCredentialBridge::Server::path() const
{
    return m_core->socket->path();
}

void GitCredentialBridge::Server::stop()
{
    m_core->socket->stop();
}

std::shared_ptr<GitCredentialBridge::Server> GitCredentialBridge::serve(std::optional<std::string> path,
                                                                       Resolve resolve)
{
    const std::string where = path ? *path : defaultPath();
    auto core = std::make_shared<Server::Core>();
    core->socket = std::make_unique<SocketServer>(
        SocketServer::Options{where, "Another Ostrel is already answering git on " + where + ".", MaxClients,
                              "git-credential"},
        [resolve = std::move(resolve)](int fd, const platform::CancelToken& stopping) {
            serveOne(fd, resolve, stopping);
        });
    return std::make_shared<Server>(core);
}

namespace {

// One line a byte at a time, so nothing after it is taken from the socket: the answer may
// follow the asking line at once.
std::optional<std::string> lineByBytes(int fd, size_t limit, platform::Deadline deadline)
{
    std::string line;
    while (line.size() < limit) {
        const auto byte = UnixSocket::readExactly(fd, 1, deadline, {});
        if (!byte)
            return std::nullopt;
        if ((*byte)[0] == '\n')
            return line;
        line += static_cast<char>((*byte)[0]);
    }
    return std::nullopt;
}

} // namespace

std::optional<GitCredentialAnswer> GitCredentialBridge::ask(const GitCredentialRequest& request,
                                                            double timeoutSeconds, std::optional<std::string> path,
                                                            double questionSeconds)
{
    const auto after = [](double seconds) {
        return platform::Clock::now()
            + std::chrono::duration_cast<platform::Clock::duration>(std::chrono::duration<double>(seconds));
    };
    const platform::Deadline deadline = after(timeoutSeconds);
    const auto connection = UnixSocket::connect(path ? *path : defaultPath(), timeoutSeconds);
    if (!connection)
        return std::nullopt;
    std::optional<GitCredentialAnswer> answer;
    if (UnixSocket::peerIsMe(*connection) && UnixSocket::writeAll(*connection, asBytes(request.json() + "\n"), deadline)) {
        auto line = lineByBytes(*connection, LineLimit, deadline);
        if (line && *line == askingLine)
            line = questionSeconds > 0 ? lineByBytes(*connection, LineLimit, after(questionSeconds)) : std::nullopt;
        if (line && !trimmed(*line, " \t").empty() && *line != "null")
            answer = GitCredentialAnswer::fromJson(*line);
    }
    ::close(*connection);
    return answer;
}

GitCredentialBridge::HelperResult GitCredentialBridge::runHelper(const std::string& action, const std::string& input,
                                                                 std::optional<std::string> path)
{
    if (action != "get")
        return {};
    const auto answer = ask(GitCredentialRequest::parse(input), 3, std::move(path), QuestionSeconds);
    if (!answer)
        return {};
    return {0, answer->toGitOutput()};
}

} // namespace ostrel::git

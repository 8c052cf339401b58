#include "OstrelGit/GitCredential.h"

#include "OstrelData/JSONValue.h"
#include "OstrelGit/UnixSocket.h"
#include "OstrelPlatform/Text.h"

#include <filesystem>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ostrel::git {

using data::JSONObject;
using data::JSONValue;

namespace {

constexpr long LineLimit = 65536;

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
    std::string path;
    Resolve resolve;
    std::mutex lock;   // guards listener and stopped
    int listener = -1;
    bool stopped = false;
    std::thread thread;
};

namespace {

void serveOne(int connection, const GitCredentialBridge::Resolve& resolve)
{
    if (!UnixSocket::peerIsMe(connection) || !UnixSocket::noSigPipe(connection))
        return;
    UnixSocket::setTimeouts(connection, 5);
    std::string reply = "null";
    if (const auto line = UnixSocket::readLine(connection, LineLimit)) {
        const auto request = GitCredentialRequest::fromJson(*line);
        if (request && request->protocol == "https")
            if (const auto answer = resolve(*request))
                reply = answer->json();
    }
    reply += '\n';
    UnixSocket::writeAll(connection, asBytes(reply));
    std::fill(reply.begin(), reply.end(), '\0');
}

void acceptLoop(const std::shared_ptr<GitCredentialBridge::Server::Core>& core, int listener)
{
    pthread_setname_np(pthread_self(), "git-credential");
    for (;;) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        {
            std::lock_guard guard(core->lock);
            if (core->stopped) {
                ::close(connection);
                return;
            }
        }
        serveOne(connection, core->resolve);
        ::close(connection);
    }
}

} // namespace

GitCredentialBridge::Server::Server(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

GitCredentialBridge::Server::~Server()
{
    stop();
}

const std::string& GitCredentialBridge::Server::path() const
{
    return m_core->path;
}

void GitCredentialBridge::Server::stop()
{
    int listener;
    {
        std::lock_guard guard(m_core->lock);
        listener = m_core->listener;
        m_core->listener = -1;
        m_core->stopped = true;
    }
    if (listener < 0)
        return;
    if (const auto wake = UnixSocket::connect(m_core->path, 1))
        ::close(*wake);
    // close alone does not wake a blocked accept on Linux; the thread is gone before the
    // descriptor is released, so it can never accept on a reused number.
    ::shutdown(listener, SHUT_RDWR);
    if (m_core->thread.joinable()) {
        if (m_core->thread.get_id() == std::this_thread::get_id())
            m_core->thread.detach();
        else
            m_core->thread.join();
    }
    ::close(listener);
    ::unlink(m_core->path.c_str());
}

std::shared_ptr<GitCredentialBridge::Server> GitCredentialBridge::serve(std::optional<std::string> path,
                                                                       Resolve resolve)
{
    auto core = std::make_shared<Server::Core>();
    core->path = path ? *path : defaultPath();
    core->resolve = std::move(resolve);
    core->listener = UnixSocket::listen(core->path, "Another Ostrel is already answering git on " + core->path + ".");
    const int listener = core->listener;
    core->thread = std::thread([core = std::weak_ptr(core), listener] {
        if (auto strong = core.lock()) {
            // The core (not the Server) lives while the loop runs; stop() ends the loop.
            acceptLoop(strong, listener);
        }
    });
    return std::make_shared<Server>(core);
}

std::optional<GitCredentialAnswer> GitCredentialBridge::ask(const GitCredentialRequest& request,
                                                            double timeoutSeconds, std::optional<std::string> path)
{
    const auto connection = UnixSocket::connect(path ? *path : defaultPath(), timeoutSeconds);
    if (!connection)
        return std::nullopt;
    std::optional<GitCredentialAnswer> answer;
    if (UnixSocket::peerIsMe(*connection) && UnixSocket::writeAll(*connection, asBytes(request.json() + "\n"))) {
        if (const auto line = UnixSocket::readLine(*connection, LineLimit))
            if (!trimmed(*line, " \t").empty() && *line != "null")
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
    const auto answer = ask(GitCredentialRequest::parse(input), 3, std::move(path));
    if (!answer)
        return {};
    return {0, answer->toGitOutput()};
}

} // namespace ostrel::git

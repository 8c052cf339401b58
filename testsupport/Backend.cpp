#include "testsupport/Backend.h"
#include "OstrelSourceDir.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Http.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ostrel::testsupport {

namespace {

const std::string SourceDir = OSTREL_SOURCE_DIR;

std::string jsonText(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // Control characters (line breaks of an SQL statement) as \u escapes.
            static const char* digits = "0123456789abcdef";
            out += "\\u00";
            out += digits[(c >> 4) & 0xf];
            out += digits[c & 0xf];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Reads the child's first line ("ready <port>" or "failed ...") within the deadline.
std::string readFirstLine(int fd, std::chrono::steady_clock::time_point deadline)
{
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return line;
        pollfd watch{fd, POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return line;
        char c;
        const ssize_t got = ::read(fd, &c, 1);
        if (got <= 0 || c == '\n')
            return line;
        line += c;
    }
}

} // namespace

Backend::Backend(std::chrono::seconds limit) : Backend(Place{}, limit) {}

Backend::Backend(const Place& place, std::chrono::seconds limit)
    : m_publishableKey(place.publishableKey.empty()
                           ? "pk-" + platform::Crypto::hexLower(platform::Crypto::randomBytes(12))
                           : place.publishableKey),
      m_adminKey(platform::Crypto::hexLower(platform::Crypto::randomBytes(16)))
{
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error("Backend: no pipes");
    const std::string log = (m_folder.path() / "standin.log").string();
    const std::string script = SourceDir + "/testsupport/backend/standin.py";
    const std::string migrations = SourceDir + "/backend/migrations";
    m_database = place.folder.empty() ? m_folder.path() : std::filesystem::path(place.folder);
    std::vector<std::string> args = {"/usr/bin/python3", "-u", script, "--folder", m_database.string(),
                                     "--migrations", migrations, "--publishable-key", m_publishableKey,
                                     "--admin-key", m_adminKey};
    if (place.port != 0) {
        args.push_back("--port");
        args.push_back(std::to_string(place.port));
    }
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (place.detached)
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    if (failed != 0) {
        ::close(input[1]);
        ::close(output[0]);
        throw std::runtime_error("Backend: cannot start /usr/bin/python3");
    }
    m_pid = pid;
    m_stdin = input[1];

    m_stdout = output[0];
    const std::string line = readFirstLine(m_stdout, std::chrono::steady_clock::now() + limit);
    if (line.rfind("ready ", 0) != 0) {
        const std::string why = "Backend stand-in did not start (" + line + "):\n" + logs();
        stop();
        throw std::runtime_error(why);
    }
    unsigned port = 0;
    std::from_chars(line.data() + 6, line.data() + line.size(), port);
    m_port = static_cast<uint16_t>(port);
}

Backend::~Backend()
{
    stop();
}

void Backend::stop()
{
    if (m_pid <= 0)
        return;
    ::close(m_stdin);
    ::close(m_stdout);
    ::kill(m_pid, SIGTERM);
    // It stops PostgreSQL on its way out; give it a while, then insist.
    for (int i = 0; i < 3000; ++i) {
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    endServerLeftBehind();
}

void Backend::endServerLeftBehind() const
{
    // A stand-in that had to be killed never stopped its PostgreSQL, which runs on by itself
    // (its data folder about to go with this one): end it the way an immediate stop does.
    std::ifstream file(m_database / "data" / "postmaster.pid");
    long pid = 0;
    if (!(file >> pid) || pid <= 1 || ::kill(static_cast<pid_t>(pid), SIGQUIT) != 0)
        return;
    for (int i = 0; i < 1000 && ::kill(static_cast<pid_t>(pid), 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void Backend::control(const std::string& command, const std::string& answer)
{
    const std::string line = command + "\n";
    if (::write(m_stdin, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("Backend: cannot send " + command);
    const std::string got = readFirstLine(m_stdout, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (got != answer)
        throw std::runtime_error("Backend: " + command + " gave \"" + got + "\"\n" + logs());
}

void Backend::pause()
{
    control("pause", "paused");
}

void Backend::resume()
{
    control("resume", "resumed");
}

std::string Backend::url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

uint16_t Backend::port() const
{
    return m_port;
}

std::string Backend::admin(const std::string& method, const std::string& path, const std::string& body) const
{
    platform::Http http;
    platform::HttpRequest request;
    request.method = method;
    request.url = url() + "/__standin/" + path;
    request.headers = {{"x-standin-admin", m_adminKey}, {"Content-Type", "application/json"}};
    if (!body.empty())
        request.body = toBytes(body);
    const auto response = http.send(request);
    if (response.status != 200)
        throw std::runtime_error("Backend control " + path + " failed: " + response.text());
    return response.text();
}

void Backend::setTokenLifetime(int seconds)
{
    admin("POST", "settings", "{\"expires_in\":" + std::to_string(seconds) + "}");
}

void Backend::setAutoConfirm(bool on)
{
    admin("POST", "settings", std::string("{\"autoconfirm\":") + (on ? "true" : "false") + "}");
}

void Backend::setRefreshDelay(std::chrono::milliseconds delay)
{
    admin("POST", "settings", "{\"refresh_delay_ms\":" + std::to_string(delay.count()) + "}");
}

void Backend::holdRefreshes(bool held)
{
    admin("POST", "settings", std::string("{\"hold_refresh\":") + (held ? "true" : "false") + "}");
}

void Backend::holdRefreshUntilSignOut()
{
    admin("POST", "settings", "{\"hold_refresh_until_logout\":true}");
}

void Backend::setExchangeDelay(std::chrono::milliseconds delay)
{
    admin("POST", "settings", "{\"exchange_delay_ms\":" + std::to_string(delay.count()) + "}");
}

void Backend::createUser(const std::string& email, const std::string& password, bool confirmed,
                         const std::string& metadataJson)
{
    admin("POST", "users",
          "{\"email\":" + jsonText(email) + ",\"password\":" + jsonText(password) + ",\"confirmed\":"
              + (confirmed ? "true" : "false") + ",\"user_metadata\":" + metadataJson + "}");
}

void Backend::revokeRefreshToken(const std::string& token)
{
    admin("POST", "revoke", "{\"refresh_token\":" + jsonText(token) + "}");
}

std::string Backend::addSsoDomain(const std::string& domain, const std::string& orgId, bool enforce,
                                  const std::string& provider)
{
    const std::string answer = admin("POST", "sso-domains",
                                     "{\"domain\":" + jsonText(domain) + ",\"org_id\":" + jsonText(orgId)
                                         + ",\"enforce\":" + (enforce ? "true" : "false")
                                         + ",\"provider\":" + jsonText(provider) + "}");
    // {"provider": "<uuid>"}
    const auto start = answer.find("\"provider\": \"");
    if (start == std::string::npos)
        throw std::runtime_error("the stand-in gave no provider: " + answer);
    const auto from = start + 13;
    return answer.substr(from, answer.find('"', from) - from);
}

std::string Backend::sql(const std::string& statement, const std::string& paramsJson) const
{
    return admin("POST", "sql", "{\"sql\":" + jsonText(statement) + ",\"params\":" + paramsJson + "}");
}

std::vector<Backend::Outcome> Backend::interleave(const std::vector<Step>& steps) const
{
    std::string body = "{\"steps\":[";
    for (size_t i = 0; i < steps.size(); ++i) {
        body += (i ? "," : "");
        body += "{\"session\":" + jsonText(steps[i].session) + ",\"sql\":" + jsonText(steps[i].statement);
        if (!steps[i].accessToken.empty())
            body += ",\"token\":" + jsonText(steps[i].accessToken);
        body += "}";
    }
    const std::string text = admin("POST", "interleave", body + "]}");
    std::vector<Outcome> out;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        const size_t first = line.find('\t'), second = line.find('\t', first + 1);
        if (second == std::string::npos)
            continue;
        out.push_back({line.substr(0, first) == "ok", line.substr(first + 1, second - first - 1) == "waited",
                       line.substr(second + 1)});
    }
    if (out.size() != steps.size())
        throw std::runtime_error("the stand-in answered " + std::to_string(out.size()) + " of " +
                                 std::to_string(steps.size()) + " steps: " + text);
    return out;
}

std::string Backend::realtimeLog() const
{
    return admin("GET", "realtime", "");
}

void Backend::realtimeControl(const std::string& action, const std::string& argument)
{
    std::string body = "{\"action\":" + jsonText(action);
    if (action == "text")
        body += ",\"text\":" + jsonText(argument);
    else if (action == "bytes")
        body += ",\"hex\":" + jsonText(argument);
    admin("POST", "realtime", body + "}");
}

std::string Backend::openSession(const std::string& email, const std::string& method,
                                 const std::string& ssoProvider) const
{
    return admin("POST", "sessions",
                 "{\"email\":" + jsonText(email) + ",\"method\":" + jsonText(method)
                     + ",\"sso_provider\":" + jsonText(ssoProvider) + "}");
}

Backend::Factor Backend::addFactor(const std::string& email, const std::string& type, const std::string& status)
{
    const std::string text = admin("POST", "factors",
                                   "{\"email\":" + jsonText(email) + ",\"factor_type\":" + jsonText(type)
                                       + ",\"status\":" + jsonText(status) + "}");
    const size_t tab = text.find('\t');
    return Factor{text.substr(0, tab), tab == std::string::npos ? "" : text.substr(tab + 1)};
}

std::string Backend::addPasskey(const std::string& email, const std::string& credentialId, const std::string& x,
                                const std::string& y)
{
    return admin("POST", "passkeys",
                 "{\"email\":" + jsonText(email) + ",\"credential_id\":" + jsonText(credentialId)
                     + ",\"x\":" + jsonText(x) + ",\"y\":" + jsonText(y) + "}");
}

void Backend::setPasskeySite(const std::string& rpId, const std::string& origin, bool allowList)
{
    admin("POST", "settings",
          "{\"rp_id\":" + jsonText(rpId) + ",\"origin\":" + jsonText(origin)
              + ",\"passkey_allow_credentials\":" + (allowList ? "true" : "false") + "}");
}

void Backend::addRecoveryCodes(const std::string& email, const std::vector<std::string>& codes)
{
    std::string list;
    for (const auto& code : codes)
        list += (list.empty() ? "" : ",") + jsonText(code);
    admin("POST", "recovery-codes", "{\"email\":" + jsonText(email) + ",\"codes\":[" + list + "]}");
}

void Backend::setSecondStepRequired(const std::string& email, bool required)
{
    admin("POST", "profile-flags",
          "{\"email\":" + jsonText(email) + ",\"second_step_required\":" + (required ? "true" : "false") + "}");
}

void Backend::setProvider(const std::string& provider, bool enabled)
{
    admin("POST", "providers",
          "{\"provider\":" + jsonText(provider) + ",\"enabled\":" + (enabled ? "true" : "false") + "}");
}

void Backend::setProviderAccount(const std::string& provider, const std::string& email)
{
    admin("POST", "providers", "{\"provider\":" + jsonText(provider) + ",\"email\":" + jsonText(email) + "}");
}

void Backend::setProviderError(const std::string& provider, const std::string& error, const std::string& description)
{
    std::string body = "{\"provider\":" + jsonText(provider) + ",\"error\":" + jsonText(error);
    if (!description.empty())
        body += ",\"error_description\":" + jsonText(description);
    admin("POST", "providers", body + "}");
}

std::string Backend::mintIdToken(const std::string& provider, const std::string& email, const std::string& nonceHash,
                                 int expiresIn)
{
    return admin("POST", "id-tokens",
                 "{\"provider\":" + jsonText(provider) + ",\"email\":" + jsonText(email) + ",\"nonce_hash\":"
                     + jsonText(nonceHash) + ",\"expires_in\":" + std::to_string(expiresIn) + "}");
}

std::vector<Backend::Mail> Backend::mailbox() const
{
    const std::string text = admin("GET", "mailbox.txt", "");
    std::vector<Mail> out;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        const size_t first = line.find('\t'), second = line.find('\t', first + 1);
        if (second == std::string::npos)
            continue;
        out.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)});
    }
    return out;
}

std::vector<HttpExchange> Backend::requests() const
{
    const std::string text = admin("GET", "requests.txt", "");
    std::vector<HttpExchange> out;
    size_t at = 0;
    const auto line = [&] {
        const size_t end = text.find('\n', at);
        std::string result = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        return result;
    };
    const auto number = [](const std::string& s) {
        size_t value = 0;
        std::from_chars(s.data(), s.data() + s.size(), value);
        return value;
    };
    while (at < text.size()) {
        HttpExchange exchange;
        const std::string first = line();
        const size_t tab1 = first.find('\t'), tab2 = first.find('\t', tab1 + 1);
        exchange.method = first.substr(0, tab1);
        exchange.path = first.substr(tab1 + 1, tab2 - tab1 - 1);
        exchange.query = first.substr(tab2 + 1);
        exchange.target = exchange.path + (exchange.query.empty() ? "" : "?" + exchange.query);
        for (size_t n = number(line()); n > 0; --n) {
            const std::string header = line();
            const size_t tab = header.find('\t');
            exchange.headers.emplace_back(header.substr(0, tab), header.substr(tab + 1));
        }
        const size_t length = number(line());
        exchange.body = text.substr(at, length);
        at += length + 1;
        out.push_back(std::move(exchange));
    }
    return out;
}

void Backend::forgetRequests()
{
    admin("DELETE", "requests", "");
}

size_t Backend::count(const std::string& method, const std::string& path, const std::string& query) const
{
    size_t n = 0;
    for (const auto& r : requests())
        if (r.method == method && r.path == path && (query == "*" || r.query == query))
            ++n;
    return n;
}

std::string Backend::logs() const
{
    std::ostringstream out;
    for (const auto& path : {m_folder.path() / "standin.log", m_database / "postgres.log"}) {
        std::ifstream file(path);
        const std::string name = path.filename().string();
        if (file)
            out << "--- " << name << "\n" << file.rdbuf() << "\n";
    }
    return out.str();
}

} // namespace ostrel::testsupport

#include "OstrelAI/Mcp/McpServer.h"

#include "OstrelAI/Mcp/McpLog.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace ostrel::ai {

namespace {

constexpr std::array<std::string_view, 4> KnownVersions{"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
constexpr size_t ClientNameLimit = 120;

enum ErrorCode : int64_t {
    ParseError = -32700,
    InvalidRequest = -32600,
    MethodNotFound = -32601,
    InvalidParams = -32602,
};

std::mutex g_clientMutex;                       // guards g_clientName
std::optional<std::string> g_clientName;

// A request id as JSON-RPC allows it here: a text or a number. Null, booleans, arrays and
// objects are refused as invalid requests.
bool isValidId(const JSON& id)
{
    return id.kind() == JSON::Kind::String || id.kind() == JSON::Kind::Int || id.kind() == JSON::Kind::Double;
}

std::string resultLine(const JSON& id, JSON result)
{
    return JSON(JSONObject{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}).text() + "\n";
}

std::string errorLine(const JSON& id, int64_t code, std::string_view message)
{
    return JSON(JSONObject{{"jsonrpc", "2.0"}, {"id", id}, {"error", JSON{{"code", code}, {"message", message}}}}).text()
        + "\n";
}

struct Call {
    platform::CancelSource cancel;
    std::atomic<bool> done{false};
    std::thread thread;
};

class Session {
public:
    Session(const AiToolList& tools, const McpServerOptions& options, const McpStreams& streams)
        : m_tools(tools), m_options(options), m_streams(streams), m_log(options.logPath)
    {
    }

    void run();

private:
    void handleLine(std::string_view line);
    void handleMessage(const JSON& message);
    void handleRequest(const JSON& id, const std::string& method, JSONView params);
    void handleNotification(const std::string& method, JSONView params);
    void startCall(const JSON& id, JSONView params, McpLog::Clock::time_point received);
    void send(const std::string& line);
    void reply(const JSON& id, std::string_view method, JSON result, McpLog::Clock::time_point received,
               std::string_view tool = {}, std::string_view outcome = "ok");
    void fail(const JSON& id, std::string_view method, int64_t code, std::string_view message,
              McpLog::Clock::time_point received, std::string_view tool = {});
    void reapFinished();
    void cancelAll();

    JSON initializeResult(JSONView params);
    JSON listResult() const;

    const AiToolList& m_tools;
    const McpServerOptions& m_options;
    const McpStreams& m_streams;
    McpLog m_log;
    std::mutex m_writeMutex;                   // guards writes to the output, one line at a time
    std::map<std::string, std::shared_ptr<Call>> m_calls;   // by the id's JSON text; reader thread only
    std::list<std::shared_ptr<Call>> m_finished;            // cancelled or replaced, still to join
};

void Session::run()
{
    std::string buffer;
    bool skipping = false;      // inside a line past the limit, until its end
    while (auto chunk = m_streams.read()) {
        size_t start = 0;
        for (;;) {
            const size_t newline = chunk->find('\n', start);
            const std::string_view piece =
                std::string_view(*chunk).substr(start, newline == std::string::npos ? std::string::npos : newline - start);
            if (!skipping) {
                if (buffer.size() + piece.size() > McpStdioServer::LineLimit + 1) {
                    skipping = true;
                    buffer.clear();
                    buffer.shrink_to_fit();
                    fail(JSON(), "", ParseError, "The message is too long.", McpLog::Clock::now());
                } else {
                    buffer.append(piece);
                }
            }
            if (newline == std::string::npos)
                break;
            if (!skipping)
                handleLine(buffer);
            buffer.clear();
            skipping = false;
            start = newline + 1;
        }
        reapFinished();
    }
    if (!skipping && !buffer.empty())
        handleLine(buffer);
    cancelAll();
}

void Session::handleLine(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos)
        return;
    const auto message = JSON::parse(line);
    if (!message) {
        fail(JSON(), "", ParseError, "The message is not JSON.", McpLog::Clock::now());
        return;
    }
    handleMessage(*message);
}

void Session::handleMessage(const JSON& message)
{
    const auto received = McpLog::Clock::now();
    if (message.isArray()) {
        // Revision 2025-06-18 took batches out of the protocol; a batch is answered as one
        // invalid request rather than served half-way.
        fail(JSON(), "", InvalidRequest, "Batches are not supported.", received);
        return;
    }
    const JSONObject* object = message.objectValue();
    if (!object) {
        fail(JSON(), "", InvalidRequest, "The message is not a request.", received);
        return;
    }
    const JSON* id = object->find("id");
    const JSON* method = object->find("method");
    if (!method) {
        // A response to a request this server never sends: nothing to do.
        if (id && (object->contains("result") || object->contains("error")))
            return;
        fail(id && isValidId(*id) ? *id : JSON(), "", InvalidRequest, "The request has no method.", received);
        return;
    }
    if (!method->isString() || message["jsonrpc"].str() != "2.0") {
        if (id)
            fail(isValidId(*id) ? *id : JSON(), "", InvalidRequest, "The request is not JSON-RPC 2.0.", received);
        return;
    }
    if (!id) {
        m_log.write(McpLog::In, *method->stringPointer(), {}, {}, "notification", std::nullopt);
        handleNotification(*method->stringPointer(), message["params"]);
        return;
    }
    if (!isValidId(*id)) {
        fail(JSON(), *method->stringPointer(), InvalidRequest, "The request id must be a string or a number.", received);
        return;
    }
    handleRequest(*id, *method->stringPointer(), message["params"]);
}

void Session::handleRequest(const JSON& id, const std::string& method, JSONView params)
{
    const auto received = McpLog::Clock::now();
    if (method != "tools/call")
        m_log.write(McpLog::In, method, id.text(), {}, "request", std::nullopt);
    if (method == "initialize")
        reply(id, method, initializeResult(params), received);
    else if (method == "ping")
        reply(id, method, JSONObject(), received);
    else if (method == "tools/list")
        reply(id, method, listResult(), received);
    else if (method == "tools/call")
        startCall(id, params, received);
    else
        fail(id, method, MethodNotFound, "Unknown method: " + method, received);
}

void Session::handleNotification(const std::string& method, JSONView params)
{
    if (method != "notifications/cancelled")
        return;
    JSONView requestId = params["requestId"];
    if (!requestId)
        return;
    const auto found = m_calls.find(requestId->text());
    if (found != m_calls.end())
        found->second->cancel.cancel();
}

JSON Session::initializeResult(JSONView params)
{
    const auto asked = params["protocolVersion"].str();
    const bool known = asked && std::find(KnownVersions.begin(), KnownVersions.end(), *asked) != KnownVersions.end();
    if (const auto name = params["clientInfo"]["name"].str(); name && !name->empty()) {
        std::lock_guard lock(g_clientMutex);
        g_clientName = platform::Text::prefixGraphemes(*name, ClientNameLimit);
    }
    JSONObject result{
        {"protocolVersion", known ? *asked : std::string(McpStdioServer::LatestVersion)},
        {"capabilities", JSON{{"tools", JSONObject()}}},
        {"serverInfo", JSON{{"name", m_options.name}, {"version", m_options.version}}},
    };
    if (!m_options.instructions.empty())
        result.set("instructions", JSON(m_options.instructions));
    return JSON(std::move(result));
}

JSON Session::listResult() const
{
    JSON::Array tools;
    for (const auto& tool : m_tools) {
        tools.push_back(JSON{{"name", tool->name()},
                             {"description", tool->description()},
                             {"inputSchema", JSON(tool->parameters())},
                             {"annotations", JSON{{"readOnlyHint", tool->readOnly()}}}});
    }
    return JSON{{"tools", JSON(std::move(tools))}};
}

void Session::startCall(const JSON& id, JSONView params, McpLog::Clock::time_point received)
{
    const auto name = params["name"].str();
    m_log.write(McpLog::In, "tools/call", id.text(), name.value_or(""), "request", std::nullopt);
    if (!name || name->empty()) {
        fail(id, "tools/call", InvalidParams, "The call names no tool.", received);
        return;
    }
    const bool exists = std::any_of(m_tools.begin(), m_tools.end(), [&](const auto& tool) { return tool->name() == *name; });
    if (!exists) {
        fail(id, "tools/call", InvalidParams, "Unknown tool: " + *name, received, *name);
        return;
    }
    std::optional<JSONObject> arguments;
    JSONView given = params["arguments"];
    if (given && !given.isNull()) {
        if (const JSONObject* object = given.objectValue()) {
            arguments = *object;
        } else if (const std::string* text = given.stringPointer()) {
            // Some clients send the arguments as the JSON text of an object.
            const auto parsed = JSON::parse(*text);
            if (parsed && parsed->objectValue())
                arguments = *parsed->objectValue();
        }
        if (!arguments) {
            fail(id, "tools/call", InvalidParams, "The arguments must be an object.", received, *name);
            return;
        }
    }

    auto call = std::make_shared<Call>();
    const std::string key = id.text();
    if (auto previous = m_calls.find(key); previous != m_calls.end())
        m_finished.push_back(previous->second);      // a reused id: the older call runs on unnamed
    m_calls[key] = call;
    call->thread = std::thread([this, call, id, name = *name, arguments = std::move(arguments), received] {
        const CancelToken token = call->cancel.token();
        try {
            std::string text = AiTools::call(m_tools, name, arguments, token);
            const bool isError = text.rfind("Error:", 0) == 0;
            if (!token.isCancelled()) {
                JSON result{{"content", JSON::array({JSON{{"type", "text"}, {"text", std::move(text)}}})},
                            {"isError", isError}};
                reply(id, "tools/call", std::move(result), received, name, isError ? "tool error" : "ok");
            }
        } catch (const std::exception&) {
            // Cancelled: the client withdrew the call or the input ended; no reply is due.
            m_log.write(McpLog::Out, "tools/call", id.text(), name, "cancelled", McpLog::Clock::now() - received);
        }
        call->done = true;
    });
}

void Session::send(const std::string& line)
{
    std::lock_guard lock(m_writeMutex);
    m_streams.write(line);
}

void Session::reply(const JSON& id, std::string_view method, JSON result, McpLog::Clock::time_point received,
                    std::string_view tool, std::string_view outcome)
{
    send(resultLine(id, std::move(result)));
    m_log.write(McpLog::Out, method, id.text(), tool, outcome, McpLog::Clock::now() - received);
}

void Session::fail(const JSON& id, std::string_view method, int64_t code, std::string_view message,
                   McpLog::Clock::time_point received, std::string_view tool)
{
    send(errorLine(id, code, message));
    m_log.write(McpLog::Out, method, id.text(), tool, "error " + std::to_string(code), McpLog::Clock::now() - received);
}

void Session::reapFinished()
{
    for (auto it = m_calls.begin(); it != m_calls.end();) {
        if (it->second->done) {
            it->second->thread.join();
            it = m_calls.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = m_finished.begin(); it != m_finished.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            it = m_finished.erase(it);
        } else {
            ++it;
        }
    }
}

void Session::cancelAll()
{
    for (auto& [key, call] : m_calls)
        call->cancel.cancel();
    for (auto& call : m_finished)
        call->cancel.cancel();
    for (auto& [key, call] : m_calls)
        call->thread.join();
    for (auto& call : m_finished)
        call->thread.join();
    m_calls.clear();
    m_finished.clear();
}

} // namespace

McpServerOptions McpServerOptions::withLog(std::optional<std::string> logPath)
{
    return {"ostrel", "1.0", "Ostrel's tools for the terminal session the user is looking at.", std::move(logPath)};
}

McpStreams McpStreams::standard()
{
    return {
        []() -> std::optional<std::string> {
            char buffer[65536];
            for (;;) {
                const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (got > 0)
                    return std::string(buffer, static_cast<size_t>(got));
                if (got < 0 && errno == EINTR)
                    continue;
                return std::nullopt;
            }
        },
        [](std::string_view line) { platform::Files::writeAll(STDOUT_FILENO, line); },
    };
}

namespace McpStdioServer {

void serve(const AiToolList& tools, const McpServerOptions& options, const McpStreams& streams)
{
    Session session(tools, options, streams);
    session.run();
}

void runOnConsole(const AiToolList& tools, const McpServerOptions& options)
{
    serve(tools, options, McpStreams::standard());
}

std::optional<std::string> clientName()
{
    std::lock_guard lock(g_clientMutex);
    return g_clientName;
}

} // namespace McpStdioServer

} // namespace ostrel::ai

#include "OstrelAppCore/Realtime/RealtimeListener.h"

#include "OstrelData/Guid.h"
#include "OstrelData/JSONValue.h"
#include "OstrelData/SupabaseError.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

namespace ostrel::core {

namespace {

using data::JSONObject;
using data::JSONValue;

std::chrono::nanoseconds checkedDuration(double seconds, const char* name)
{
    constexpr double limit = static_cast<double>(std::numeric_limits<int64_t>::max()) / 1e9;
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= limit)
        throw std::invalid_argument(std::string(name) + " must be a finite, non-negative number of seconds");
    return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Only letters and digits stay as they are.
std::string encodeKey(std::string_view key)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : key) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

JSONValue object(std::initializer_list<std::pair<std::string, JSONValue>> members)
{
    JSONObject out;
    for (const auto& [key, value] : members)
        out.members.push_back({key, value});
    return JSONValue(std::move(out));
}

bool defaultSleep(std::chrono::nanoseconds duration, const platform::CancelToken& cancel)
{
    return cancel.waitFor(duration);
}

} // namespace

std::shared_ptr<RealtimeListener> RealtimeListener::make(data::SupabaseConfig config,
                                                         std::shared_ptr<data::SupabaseClient> db,
                                                         std::vector<std::string> tables,
                                                         std::shared_ptr<WebSocketTransport> transport,
                                                         double heartbeat, double firstPause, double maxPause)
{
    const auto beat = checkedDuration(heartbeat, "heartbeat");
    const auto first = checkedDuration(firstPause, "firstPause");
    const auto largest = checkedDuration(maxPause, "maxPause");
    return std::shared_ptr<RealtimeListener>(new RealtimeListener(std::move(config), std::move(db), std::move(tables),
                                                                  std::move(transport), beat, first, largest));
}

RealtimeListener::RealtimeListener(data::SupabaseConfig config, std::shared_ptr<data::SupabaseClient> db,
                                   std::vector<std::string> tables, std::shared_ptr<WebSocketTransport> transport,
                                   std::chrono::nanoseconds heartbeat, std::chrono::nanoseconds firstPause,
                                   std::chrono::nanoseconds maxPause)
    : sleeper(defaultSleep), m_config(std::move(config)), m_db(std::move(db)), m_tables(std::move(tables)),
      m_transport(std::move(transport)), m_heartbeat(heartbeat), m_firstPause(firstPause), m_maxPause(maxPause),
      m_topic("realtime:ostrel-" + data::Guid::random().description().substr(0, 8))
{
}

RealtimeListener::~RealtimeListener() = default;

bool RealtimeListener::isConnected() const
{
    std::lock_guard lock(m_lock);
    return m_connected;
}

std::optional<std::string> RealtimeListener::socketURL(const data::SupabaseConfig& config)
{
    if (!data::SupabaseConfig::isAllowedAddress(config.url))
        return std::nullopt;
    std::string url = replaceAll(config.url, "https://", "wss://");
    url = replaceAll(std::move(url), "http://", "ws://");
    url += "/realtime/v1/websocket?apikey=" + encodeKey(config.publishableKey) + "&vsn=1.0.0";
    return url;
}

void RealtimeListener::start()
{
    std::lock_guard lock(m_lock);
    if (m_loop)
        return;
    auto source = std::make_shared<platform::CancelSource>();
    m_loop = source;
    std::thread([weak = weak_from_this(), source] {
        const auto self = weak.lock();
        if (!self)
            return;
        self->run(source->token());
    }).detach();
}

void RealtimeListener::stop()
{
    std::shared_ptr<platform::CancelSource> loop;
    std::shared_ptr<WebSocketConnection> connection;
    {
        std::lock_guard lock(m_lock);
        loop = std::move(m_loop);
        connection = std::move(m_connection);
        m_loop.reset();
        m_connection.reset();
    }
    if (loop)
        loop->cancel();
    if (connection)
        connection->close();
    lost();
}

void RealtimeListener::lost()
{
    {
        std::lock_guard lock(m_lock);
        if (!m_connected)
            return;
        m_connected = false;
    }
    if (const auto callback = connected)
        callback(false);
}

std::string RealtimeListener::nextReference()
{
    std::lock_guard lock(m_lock);
    return std::to_string(++m_sequence);
}

void RealtimeListener::run(const platform::CancelToken& cancel)
{
    // A successful join does not set the pause back: only a new loop starts at the first pause.
    auto pause = m_firstPause;
    while (!cancel.isCancelled()) {
        try {
            connectAndListen(cancel);
        } catch (...) {
            // Every attempt ends with a failure; which one makes no difference.
        }
        if (cancel.isCancelled())
            return;
        lost();
        if (cancel.isCancelled())
            return;
        if (sleeper(pause, cancel) || cancel.isCancelled())
            return;
        pause = std::min(pause * 2, m_maxPause);
    }
}

void RealtimeListener::dropConnection(const std::shared_ptr<WebSocketConnection>& connection)
{
    connection->close();
    std::lock_guard lock(m_lock);
    if (m_connection == connection)
        m_connection.reset();
}

std::string RealtimeListener::joinText(const std::string& accessToken)
{
    JSONValue::Array changes;
    for (const auto& table : m_tables)
        changes.push_back(object({{"event", "*"}, {"schema", "public"}, {"table", table}}));
    const JSONValue config = object({{"broadcast", object({{"self", false}})},
                                     {"presence", object({{"key", ""}})},
                                     {"postgres_changes", JSONValue(std::move(changes))}});
    const std::string reference = nextReference();
    return object({{"topic", m_topic},
                   {"event", "phx_join"},
                   {"payload", object({{"config", config}, {"access_token", accessToken}})},
                   {"ref", reference},
                   {"join_ref", reference}})
        .text();
}

void RealtimeListener::connectAndListen(const platform::CancelToken& cancel)
{
    const std::string token = m_db->accessToken();
    const auto url = socketURL(m_config);
    if (!url)
        throw data::SupabaseError("The realtime address is not valid.");
    const auto connection = m_transport->connect(*url);
    {
        std::lock_guard lock(m_lock);
        m_connection = connection;
        m_unansweredBeat.clear();
    }
    // A stop() between the connect and the line above found no connection to close.
    if (cancel.isCancelled()) {
        dropConnection(connection);
        return;
    }
    try {
        connection->send(joinText(token));
    } catch (...) {
        dropConnection(connection);
        throw;
    }

    platform::CancelSource listening;
    std::stop_callback linked(cancel.stopToken(), [&listening] { listening.cancel(); });
    std::thread heartbeats([this, connection, token, stop = listening.token()] {
        try {
            beat(connection, token, stop);
        } catch (...) {
        }
        // The receive can only be ended by closing the connection.
        connection->close();
    });
    for (;;) {
        std::optional<std::string> text;
        try {
            text = connection->receive();
        } catch (...) {
            break;
        }
        if (!text || handle(*text))
            break;
    }
    listening.cancel();
    heartbeats.join();
    dropConnection(connection);
}

void RealtimeListener::beat(const std::shared_ptr<WebSocketConnection>& connection, std::string lastToken,
                            const platform::CancelToken& cancel)
{
    for (;;) {
        if (sleeper(m_heartbeat, cancel) || cancel.isCancelled())
            return;
        // A heartbeat still unanswered when the next is due: the server has stopped, or the
        // connection was left half-open (by a network change); returning closes it, and the
        // loop connects again, where the receive would wait for ever.
        const std::string reference = nextReference();
        {
            std::lock_guard lock(m_lock);
            if (!m_unansweredBeat.empty())
                return;
            m_unansweredBeat = reference;
        }
        connection->send(object({{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", JSONValue(JSONObject())},
                                 {"ref", reference}})
                             .text());
        std::string current;
        try {
            current = m_db->accessToken();
        } catch (...) {
            continue;
        }
        if (current == lastToken)
            continue;
        lastToken = current;
        connection->send(object({{"topic", m_topic}, {"event", "access_token"},
                                 {"payload", object({{"access_token", current}})}, {"ref", nextReference()}})
                             .text());
    }
}

bool RealtimeListener::handle(const std::string& text)
{
    JSONValue message;
    try {
        message = JSONValue::parse(text);
    } catch (const JSONValue::ParseError&) {
        return false;
    }
    const auto* members = message.objectValue();
    if (!members)
        return false;
    const auto* topicValue = members->find("topic");
    const bool topicMatches = topicValue && topicValue->kind() == JSONValue::Kind::String
        && topicValue->stringValue() == m_topic;
    const auto* eventValue = members->find("event");
    if (!eventValue || eventValue->kind() != JSONValue::Kind::String)
        return false;
    const std::string event = *eventValue->stringValue();

    if (event == "phx_reply" && topicValue && topicValue->kind() == JSONValue::Kind::String
        && topicValue->stringValue() == "phoenix") {
        const auto* reference = members->find("ref");
        std::lock_guard lock(m_lock);
        if (reference && reference->kind() == JSONValue::Kind::String && reference->stringValue() == m_unansweredBeat)
            m_unansweredBeat.clear();
        return false;
    }
    if (event == "phx_reply" && topicMatches) {
        const auto* payload = members->find("payload");
        const auto* payloadObject = payload ? payload->objectValue() : nullptr;
        const auto* status = payloadObject ? payloadObject->find("status") : nullptr;
        if (!status || status->kind() != JSONValue::Kind::String)
            return false;
        if (*status->stringValue() == "ok") {
            bool joined = false;
            {
                std::lock_guard lock(m_lock);
                if (!m_connected)
                    joined = m_connected = true;
            }
            if (joined)
                if (const auto callback = connected)
                    callback(true);
            return false;
        }
        return *status->stringValue() == "error";
    }
    if (event == "postgres_changes") {
        if (const auto callback = changed)
            callback();
        return false;
    }
    if ((event == "phx_error" || event == "phx_close") && topicMatches)
        return true;
    return false;
}

} // namespace ostrel::core

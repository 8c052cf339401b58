// The realtime channel against the stand-in's websocket (aiohttp's server, not ours): the
// platform client's cases, the listener's protocol, reconnects and token updates, and rows
// changed in PostgreSQL arriving only for those who may read them.

#include "OstrelAppCore/Realtime/RealtimeListener.h"
#include "OstrelAppCore/Realtime/WebSocketTransport.h"
#include "OstrelData/JSONValue.h"
#include "OstrelData/SupabaseClient.h"
#include "OstrelPlatform/WebSocket.h"

#include "testsupport/Backend.h"
#include "testsupport/TcpServer.h"
#include "testsupport/TlsFront.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace ostrel;
using namespace ostrel::core;
using namespace std::chrono_literals;
using data::JSONValue;
using data::SupabaseClient;
using data::SupabaseConfig;
using testsupport::Backend;

namespace {

// Polls `done` until it holds or the limit passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One for the test process, stopped at its exit with its PostgreSQL and folder.
Backend& backend()
{
    static Backend shared;
    return shared;
}

std::string socketAddress()
{
    return *RealtimeListener::socketURL(SupabaseConfig(backend().url(), backend().publishableKey()));
}

// The socket's log entries of one kind, as JSON values.
std::vector<JSONValue> logEntries(const std::string& event)
{
    std::vector<JSONValue> out;
    const JSONValue log = JSONValue::parse(backend().realtimeLog());
    for (const auto& entry : *log.arrayValue())
        if (entry.find("event")->stringValue() == event)
            out.push_back(entry);
    return out;
}

int64_t connectionsSoFar()
{
    return static_cast<int64_t>(logEntries("open").size());
}

// The messages a connection sent, in order.
std::vector<JSONValue> messagesOf(int64_t connection)
{
    std::vector<JSONValue> out;
    for (const auto& entry : logEntries("message"))
        if (entry.find("connection")->intValue() == connection)
            out.push_back(*entry.find("message"));
    return out;
}

// An opened socket: a heartbeat has been answered, so the server knows it.
std::unique_ptr<platform::WebSocket> openedSocket()
{
    auto socket = std::make_unique<platform::WebSocket>(socketAddress());
    const int64_t before = connectionsSoFar();
    socket->send(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"1"})");
    const auto reply = socket->receive();
    EXPECT_TRUE(reply && reply->find("phx_reply") != std::string::npos);
    EXPECT_TRUE(eventually([&] { return connectionsSoFar() > before; }));
    return socket;
}

struct Person {
    std::shared_ptr<SupabaseClient> db;
    std::string id;
    std::string org;
};

Person signedUp(const std::string& email)
{
    backend().createUser(email, "correct horse");
    auto db = std::make_shared<SupabaseClient>(SupabaseConfig(backend().url(), backend().publishableKey()));
    const auto session = db->signIn(email, "correct horse");
    const auto org = db->rpc("create_org", JSONValue::obj({{"p_name", "Org of " + email}}));
    return {db, session.user.id, org->find("id")->stringValue().value()};
}

// What a listener reported, and waits on it.
struct Reports {
    std::mutex mutex;
    std::condition_variable wake;
    int changes = 0;
    std::vector<bool> connections;

    void attach(RealtimeListener& listener)
    {
        listener.changed = [this] {
            std::lock_guard lock(mutex);
            ++changes;
            wake.notify_all();
        };
        listener.connected = [this](bool on) {
            std::lock_guard lock(mutex);
            connections.push_back(on);
            wake.notify_all();
        };
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 20s)
    {
        std::unique_lock lock(mutex);
        return wake.wait_for(lock, limit, done);
    }
};

std::string injected(const std::string& topic, const std::string& event, const std::string& payload = "{}")
{
    return R"({"topic":")" + topic + R"(","event":")" + event + R"(","payload":)" + payload + "}";
}

std::shared_ptr<RealtimeListener> listenerFor(const Person& person, double heartbeat = 30, double firstPause = 0)
{
    return RealtimeListener::make(SupabaseConfig(backend().url(), backend().publishableKey()), person.db,
                                  {"org_members", "org_roles", "groups", "group_members"},
                                  std::make_shared<StandardWebSocketTransport>(), heartbeat, firstPause, 60);
}

} // namespace

TEST(WebSocketClient, MessagesAndEndingsAsTheServerSendsThem)
{
    // A binary message with invalid UTF-8 arrives as text with replacement characters.
    {
        auto socket = openedSocket();
        backend().realtimeControl("bytes", "41ff42");
        EXPECT_EQ(socket->receive(), "A\xEF\xBF\xBD" "B");
        // A close frame ends the stream without an error, and sends no more.
        backend().realtimeControl("close");
        EXPECT_EQ(socket->receive(), std::nullopt);
        EXPECT_EQ(socket->closeCode(), 1000);
        EXPECT_THROW(socket->send("{}"), platform::WebSocketError);
    }
    // A connection dropped without a close frame is a failure.
    {
        auto socket = openedSocket();
        backend().realtimeControl("drop");
        EXPECT_THROW(socket->receive(), platform::WebSocketError);
    }
    // A message over the limit closes the connection with 1009.
    {
        auto socket = openedSocket();
        backend().realtimeControl("text", std::string(StandardWebSocketTransport::messageLimit + 1, 'x'));
        EXPECT_EQ(socket->receive(), std::nullopt);
        EXPECT_EQ(socket->closeCode(), platform::WebSocket::tooBig);
        ASSERT_TRUE(eventually([] {
            const auto closed = logEntries("closed");
            return !closed.empty() && closed.back().find("code")->intValue() == 1009;
        }));
    }
}

TEST(WebSocketClient, CloseEndsAReceiveOnAnotherThreadAndRepeats)
{
    auto socket = openedSocket();
    std::optional<std::string> received = "unset";
    std::thread receiver([&] { received = socket->receive(); });
    socket->close();
    receiver.join();
    EXPECT_EQ(received, std::nullopt);
    socket->close();
    EXPECT_EQ(socket->closeCode(), platform::WebSocket::goingAway);
    ASSERT_TRUE(eventually([] {
        const auto closed = logEntries("closed");
        return !closed.empty() && closed.back().find("code")->intValue() == 1001;
    }));
}

TEST(WebSocketClient, FailuresShowAtTheFirstSend)
{
    // A peer that accepts and never answers the upgrade: the transport's connect returns, and
    // the send fails once the upgrade's time runs out or the connection is closed.
    testsupport::TcpServer silent([](int fd) { testsupport::Socket::readAll(fd, 20s); });
    StandardWebSocketTransport transport;
    const auto connection = transport.connect("ws://127.0.0.1:" + std::to_string(silent.port()) + "/socket");
    std::thread closer([&] {
        silent.waitForConnections(1, 20s);
        connection->close();
    });
    EXPECT_THROW(connection->send("{}"), platform::WebSocketError);
    closer.join();

    // A server that is no websocket, and an address that is not one.
    EXPECT_THROW(StandardWebSocketTransport().connect(backend().url() + "/auth/v1/settings")->send("{}"),
                 platform::WebSocketError);
    EXPECT_THROW(platform::WebSocket(backend().url().replace(0, 4, "ws") + "/rest/v1/x").send("{}"),
                 platform::WebSocketError);
}

TEST(WebSocketClient, AcceptValueOfTheStandard)
{
    EXPECT_EQ(platform::WebSocket::acceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(RealtimeListener, JoinsHeartbeatsAndCarriesANewToken)
{
    const Person ann = signedUp("ann.rt@example.test");
    const auto listener = listenerFor(ann, 0.05);
    Reports reports;
    reports.attach(*listener);
    const int64_t connection = connectionsSoFar() + 1;
    listener->start();
    listener->start();   // one loop
    ASSERT_TRUE(reports.waitFor([&] { return !reports.connections.empty(); }));
    EXPECT_TRUE(listener->isConnected());

    // The first frame is the join: the topic, the four tables, the session's token.
    ASSERT_TRUE(eventually([&] { return messagesOf(connection).size() >= 3; }));
    auto messages = messagesOf(connection);
    const JSONValue& join = messages.front();
    EXPECT_EQ(join.text(),
              JSONValue::parse(R"({"topic":")" + listener->topic() + R"(","event":"phx_join","payload":{"config":{)"
                               R"("broadcast":{"self":false},"presence":{"key":""},"postgres_changes":[)"
                               R"({"event":"*","schema":"public","table":"org_members"},)"
                               R"({"event":"*","schema":"public","table":"org_roles"},)"
                               R"({"event":"*","schema":"public","table":"groups"},)"
                               R"({"event":"*","schema":"public","table":"group_members"}]},"access_token":")"
                               + ann.db->accessToken() + R"("},"ref":"1","join_ref":"1"})")
                  .text());
    EXPECT_EQ(listener->topic().size(), std::string("realtime:ostrel-").size() + 8);
    // Heartbeats follow, each with the next reference, on the topic "phoenix".
    EXPECT_EQ(messages[1].text(), R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"2"})");
    EXPECT_EQ(messages[2].find("ref")->stringValue(), "3");

    // A refreshed token reaches the channel once, after the next heartbeat.
    const std::string fresh = ann.db->refresh(ann.db->session()->refreshToken).accessToken;
    ASSERT_TRUE(eventually([&] {
        for (const auto& message : messagesOf(connection))
            if (message.find("event")->stringValue() == "access_token")
                return true;
        return false;
    }));
    messages = messagesOf(connection);
    size_t updates = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].find("event")->stringValue() != "access_token")
            continue;
        ++updates;
        EXPECT_EQ(messages[i - 1].find("event")->stringValue(), "heartbeat");
        EXPECT_EQ(messages[i].find("topic")->stringValue(), listener->topic());
        EXPECT_EQ(messages[i].find("payload")->find("access_token")->stringValue(), fresh);
    }
    const size_t seen = messages.size();
    ASSERT_TRUE(eventually([&] { return messagesOf(connection).size() >= seen + 3; }));
    for (const auto& message : messagesOf(connection))
        if (message.find("event")->stringValue() == "access_token")
            --updates;
    EXPECT_EQ(updates, 0u);   // an unchanged token is not sent again

    listener->stop();
    listener->stop();
    EXPECT_EQ(reports.connections, (std::vector<bool>{true, false}));
    EXPECT_FALSE(listener->isConnected());
}

TEST(RealtimeListener, RowChangesArriveOnlyForThoseWhoMayReadThem)
{
    const Person ann = signedUp("ann.rows@example.test");
    const Person bob = signedUp("bob.rows@example.test");
    const auto listener = listenerFor(ann);
    Reports reports;
    reports.attach(*listener);
    listener->start();
    ASSERT_TRUE(reports.waitFor([&] { return !reports.connections.empty(); }));

    // Bob's organisation's group, then Ann's: the stand-in hands changes on in order, so once
    // Ann's has arrived Bob's was weighed and kept from her.
    bob.db->insertOnly("groups", JSONValue::obj({{"org_id", bob.org}, {"name", "Bob's"}}));
    ann.db->insertOnly("groups", JSONValue::obj({{"org_id", ann.org}, {"name", "Ann's"}}));
    ASSERT_TRUE(reports.waitFor([&] { return reports.changes >= 1; }));
    // Deletes are not published (they carry no row a rule could judge): the next change she
    // may read is the next one she hears of.
    EXPECT_EQ(ann.db->deleteRows("groups", "org_id=eq." + ann.org), 1);
    ann.db->insertOnly("groups", JSONValue::obj({{"org_id", ann.org}, {"name", "Ann's again"}}));
    ASSERT_TRUE(reports.waitFor([&] { return reports.changes >= 2; }));
    EXPECT_EQ(reports.changes, 2);
    listener->stop();
}

TEST(RealtimeListener, IgnoresWhatFitsNoRowAndReconnectsAfterChannelEnds)
{
    const Person ann = signedUp("ann.table@example.test");
    const auto listener = listenerFor(ann, 30, 0.001);
    std::mutex pausesLock;
    std::vector<std::chrono::nanoseconds> pauses;
    listener->sleeper = [&](std::chrono::nanoseconds duration, const platform::CancelToken& cancel) {
        if (duration < 1s) {
            std::lock_guard lock(pausesLock);
            pauses.push_back(duration);
        }
        return cancel.waitFor(duration);
    };
    Reports reports;
    reports.attach(*listener);
    const int64_t first = connectionsSoFar() + 1;
    listener->start();
    ASSERT_TRUE(reports.waitFor([&] { return reports.connections.size() == 1; }));

    // None of these ends the connection or reports anything but the two changes.
    for (const std::string& text : {std::string("not json"), std::string("[1,2]"), std::string(R"({"topic":"x"})"),
                                   injected("phoenix", "phx_reply", R"({"status":"ok"})"),
                                   injected(listener->topic(), "phx_reply", R"({"status":"ok"})"),
                                   injected(listener->topic(), "phx_reply", R"({"status":7})"),
                                   injected("other", "phx_error"), injected("other", "postgres_changes"),
                                   std::string(R"({"event":"postgres_changes"})")})
        backend().realtimeControl("text", text);
    ASSERT_TRUE(reports.waitFor([&] { return reports.changes == 2; }));
    EXPECT_EQ(reports.connections, std::vector<bool>{true});
    EXPECT_EQ(connectionsSoFar(), first);

    // Each way the channel or the connection can end leads to a pause and a new join; the
    // pauses double and a join does not set them back.
    const std::vector<std::pair<std::string, std::string>> endings = {
        {"text", injected(listener->topic(), "phx_reply", R"({"status":"error"})")},
        {"phx_error", ""},
        {"phx_close", ""},
        {"close", ""},
        {"drop", ""},
    };
    for (size_t i = 0; i < endings.size(); ++i) {
        backend().realtimeControl(endings[i].first, endings[i].second);
        ASSERT_TRUE(reports.waitFor([&] { return reports.connections.size() == 3 + 2 * i; })) << endings[i].first;
        EXPECT_EQ(reports.connections[1 + 2 * i], false);
        EXPECT_EQ(reports.connections[2 + 2 * i], true);
    }
    {
        std::lock_guard lock(pausesLock);
        ASSERT_EQ(pauses.size(), endings.size());
        for (size_t i = 0; i < pauses.size(); ++i)
            EXPECT_EQ(pauses[i], std::chrono::nanoseconds(1'000'000) * (1 << i));
    }
    EXPECT_EQ(connectionsSoFar(), first + static_cast<int64_t>(endings.size()));
    // References go on across connections: the last join's is above the first's.
    const auto lastJoin = messagesOf(connectionsSoFar()).front();
    EXPECT_EQ(lastJoin.find("ref")->stringValue(), lastJoin.find("join_ref")->stringValue());
    EXPECT_GT(std::stoi(*lastJoin.find("ref")->stringValue()), 5);

    listener->stop();
    EXPECT_EQ(reports.connections.back(), false);
    // A new loop begins at the first pause again.
    {
        std::lock_guard lock(pausesLock);
        pauses.clear();
    }
    listener->start();
    ASSERT_TRUE(reports.waitFor([&] { return reports.connections.size() == 2 * endings.size() + 3; }));
    backend().realtimeControl("close");
    ASSERT_TRUE(reports.waitFor([&] { return reports.connections.size() == 2 * endings.size() + 5; }));
    {
        std::lock_guard lock(pausesLock);
        EXPECT_EQ(pauses, std::vector<std::chrono::nanoseconds>{std::chrono::nanoseconds(1'000'000)});
    }
    listener->stop();
}

TEST(RealtimeListener, SecureSocketThroughTheTestCertificate)
{
    const Person ann = signedUp("ann.tls@example.test");
    testsupport::TlsFront front(backend().port());
    const SupabaseConfig secure(front.url(), backend().publishableKey());
    ASSERT_EQ(RealtimeListener::socketURL(secure)->rfind("wss://127.0.0.1:", 0), 0u);

    StandardWebSocketTransport::Options trusted;
    trusted.trustedCertificates = front.caFile().string();
    const auto listener = RealtimeListener::make(secure, ann.db, {"groups"},
                                                 std::make_shared<StandardWebSocketTransport>(trusted), 30, 0, 60);
    Reports reports;
    reports.attach(*listener);
    listener->start();
    ASSERT_TRUE(reports.waitFor([&] { return !reports.connections.empty(); }));
    listener->stop();

    // Without the certificate the connection is refused before anything is sent.
    auto untrusted = std::make_shared<StandardWebSocketTransport>()->connect(*RealtimeListener::socketURL(secure));
    EXPECT_THROW(untrusted->send("{}"), platform::WebSocketError);
}

TEST(RealtimeListener, AddressesAndDurations)
{
    EXPECT_EQ(RealtimeListener::socketURL(SupabaseConfig("https://db.example.co", "sb_publishable/x+y=")),
              "wss://db.example.co/realtime/v1/websocket?apikey=sb%5Fpublishable%2Fx%2By%3D&vsn=1.0.0");
    EXPECT_EQ(RealtimeListener::socketURL(SupabaseConfig("http://127.0.0.1:5000", "k")),
              "ws://127.0.0.1:5000/realtime/v1/websocket?apikey=k&vsn=1.0.0");
    EXPECT_EQ(RealtimeListener::socketURL(SupabaseConfig("http://db.example.co", "k")), std::nullopt);

    const auto db = std::make_shared<SupabaseClient>(SupabaseConfig("https://db.example.co", "k"));
    const auto transport = std::make_shared<StandardWebSocketTransport>();
    for (double bad : {-1.0, std::nan(""), HUGE_VAL, 1e12})
        EXPECT_THROW(RealtimeListener::make(db->config(), db, {}, transport, bad, 1, 1), std::invalid_argument) << bad;
    EXPECT_THROW(RealtimeListener::make(db->config(), db, {}, transport, 1, 1, -0.5), std::invalid_argument);
    const auto a = RealtimeListener::make(db->config(), db, {}, transport, 0, 0, 0);
    const auto b = RealtimeListener::make(db->config(), db, {}, transport, 0, 0, 0);
    EXPECT_NE(a->topic(), b->topic());

    // A listener that was never started reports nothing when stopped.
    Reports reports;
    reports.attach(*a);
    a->stop();
    EXPECT_TRUE(reports.connections.empty());
}

namespace {

// A connection whose server answers the join and then, unless `answersHeartbeats`, nothing: as
// one left half-open by a network change, or a server that stopped.
class QuietConnection final : public WebSocketConnection {
public:
    QuietConnection(std::string topic, bool answersHeartbeats) : m_topic(std::move(topic)), m_answers(answersHeartbeats) {}

    void send(const std::string& text) override
    {
        const JSONValue message = JSONValue::parse(text);
        const std::string event = message.find("event")->stringValue().value_or("");
        std::lock_guard lock(m_mutex);
        if (event == "phx_join")
            m_replies.push_back(R"({"topic":")" + m_topic + R"(","event":"phx_reply","payload":{"status":"ok","response":{}},"ref":")"
                                + *message.find("ref")->stringValue() + "\"}");
        else if (event == "heartbeat" && m_answers)
            m_replies.push_back(R"({"topic":"phoenix","event":"phx_reply","payload":{"status":"ok","response":{}},"ref":")"
                                + *message.find("ref")->stringValue() + "\"}");
        m_wake.notify_all();
    }
    std::optional<std::string> receive() override
    {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return m_closed || !m_replies.empty(); });
        if (m_closed)
            return std::nullopt;
        std::string reply = std::move(m_replies.front());
        m_replies.erase(m_replies.begin());
        return reply;
    }
    void close() override
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_wake.notify_all();
    }

private:
    const std::string m_topic;
    const bool m_answers;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::string> m_replies;
    bool m_closed = false;
};

class QuietTransport final : public WebSocketTransport {
public:
    explicit QuietTransport(bool answersHeartbeats) : m_answers(answersHeartbeats) {}
    std::shared_ptr<WebSocketConnection> connect(const std::string&) override
    {
        ++connects;
        return std::make_shared<QuietConnection>(topic, m_answers);
    }
    std::string topic;
    std::atomic<int> connects{0};

private:
    const bool m_answers;
};

} // namespace

// A heartbeat still unanswered when the next is due ends the connection, and the listener
// connects again; one whose heartbeats are answered stays.
TEST(RealtimeListener, AConnectionThatLeavesAHeartbeatUnansweredIsLeft)
{
    for (const bool answers : {false, true}) {
        SCOPED_TRACE(answers ? "heartbeats answered" : "heartbeats unanswered");
        const auto db = std::make_shared<SupabaseClient>(SupabaseConfig("https://db.example.co", "k"));
        db->setSession(data::AuthSession{"token", "refresh", std::chrono::system_clock::now() + 1h, data::AuthUser{"u"}});
        const auto transport = std::make_shared<QuietTransport>(answers);
        const auto listener = RealtimeListener::make(db->config(), db, {"groups"}, transport, 0.25, 0.01, 0.01);
        transport->topic = listener->topic();
        Reports reports;
        reports.attach(*listener);
        listener->start();
        EXPECT_TRUE(reports.waitFor([&] { return !reports.connections.empty(); })) << "never joined";
        if (answers) {
            // Five heartbeats' time: each is answered, and the first connection is still the one.
            std::this_thread::sleep_for(1250ms);
            EXPECT_EQ(transport->connects.load(), 1);
        } else {
            EXPECT_TRUE(eventually([&] { return transport->connects.load() >= 2; }, 10s)) << "the quiet connection was kept";
        }
        listener->stop();
    }
}

#include "OstrelAppCore/Terminal/Tunnels.h"

#include <gtest/gtest.h>

using namespace ostrel::core;
using ostrel::data::TunnelSpec;
using ostrel::sessions::PortForwardInfo;
using ostrel::sessions::PortForwardKind;
using ostrel::sessions::PortForwardSpec;

TEST(Tunnels, ParseListenPort)
{
    EXPECT_EQ(Tunnels::parse("local", " 8080 ", "db:5432").bindPort, 8080);
    for (const char* text : {"0", "65536", "80a", "", "-1"}) {
        for (const char* kind : {"local", "dynamic"}) {
            SCOPED_TRACE(std::string(text) + " " + kind);
            try {
                Tunnels::parse(kind, text, "db:5432");
                ADD_FAILURE() << "accepted";
            } catch (const Tunnels::Invalid& error) {
                EXPECT_EQ(error.message(), "The listen port must be 1 to 65535.");
            }
        }
    }
}

TEST(Tunnels, ParseTargetAndKind)
{
    const auto db = Tunnels::parse("Remote", "1", " db:5432 ");
    EXPECT_EQ(db.kind, "local");
    EXPECT_EQ(db.targetHost, "db");
    EXPECT_EQ(db.targetPort, 5432);
    EXPECT_EQ(db.bindHost, "127.0.0.1");
    EXPECT_FALSE(db.autoStart);
    EXPECT_EQ(Tunnels::parse("remote", "1", "[::1]:5432").targetHost, "::1");
    const auto dynamic = Tunnels::parse("dynamic", "1080", "");
    EXPECT_EQ(dynamic.kind, "dynamic");
    EXPECT_EQ(dynamic.targetHost, std::nullopt);
    EXPECT_EQ(dynamic.targetPort, 0);
    for (const char* target : {"::1:5432", "db:", "db:0", ":5432", "db", "db:+", "[]:80"}) {
        SCOPED_TRACE(target);
        EXPECT_THROW(Tunnels::parse("local", "1", target), Tunnels::Invalid);
    }
}

TEST(Tunnels, ForwardAndSame)
{
    TunnelSpec a{"dynamic", "", 1080, std::string("x"), 9, true};
    const PortForwardSpec spec = Tunnels::forward(a);
    EXPECT_EQ(spec, (PortForwardSpec{PortForwardKind::Dynamic, "127.0.0.1", 1080, std::nullopt, 0}));
    TunnelSpec b = a;
    b.targetHost = "y";
    b.autoStart = false;
    EXPECT_TRUE(Tunnels::same(a, b));
    TunnelSpec local{"local", "127.0.0.1", 80, std::string("db"), 5432, false};
    TunnelSpec remote = local;
    remote.kind = "remote";
    EXPECT_FALSE(Tunnels::same(local, remote));
    EXPECT_EQ(Tunnels::forward(remote).kind, PortForwardKind::Remote);
    EXPECT_EQ(Tunnels::forward(local).targetHost, "db");
}

namespace {

class FakeForwards : public PortForwarder {
public:
    std::vector<PortForwardInfo> running;
    std::vector<PortForwardSpec> started;
    int64_t failPort = -1;
    std::vector<PortForwardInfo> list() const override { return running; }
    PortForwardInfo start(const PortForwardSpec& spec) override
    {
        if (spec.bindPort == failPort)
            throw ostrel::Error("Address already in use.");
        started.push_back(spec);
        return PortForwardInfo{{}, spec, spec.bindPort, true, std::nullopt};
    }
};

} // namespace

TEST(Tunnels, StartSavedSkipsRunningAndCollectsFailures)
{
    ostrel::data::ClientOptions options;
    options.tunnels = {
        {"local", "127.0.0.1", 8001, std::string("db"), 5432, true},
        {"local", "127.0.0.1", 8002, std::string("db"), 5432, true},
        {"local", "127.0.0.1", 8003, std::string("db"), 5432, false},
        {"dynamic", "127.0.0.1", 8004, std::nullopt, 0, true},
    };
    FakeForwards forwards;
    forwards.running.push_back({{}, Tunnels::forward(options.tunnels[0]), 8001, true, std::nullopt});
    forwards.failPort = 8004;
    const auto failures = Tunnels::startSaved(options, forwards);
    ASSERT_EQ(forwards.started.size(), 1u);
    EXPECT_EQ(forwards.started[0].bindPort, 8002);
    EXPECT_EQ(failures, std::vector<std::string>{"Tunnel 8004 could not start: Address already in use."});
}

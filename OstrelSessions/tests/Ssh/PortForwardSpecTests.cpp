#include "OstrelSessions/Ssh/PortForwardSpec.h"

#include <gtest/gtest.h>

using namespace ostrel::sessions;

namespace {

std::string failure(PortForwardKind kind, std::string_view text)
{
    try {
        PortForwardSpec::parse(kind, text);
    } catch (const PortForwardFormatError& error) {
        return error.message();
    }
    return "(parsed)";
}

} // namespace

TEST(PortForwardSpec, ParsesTheOpenSshForms)
{
    struct Case {
        PortForwardKind kind;
        const char* text;
        PortForwardSpec spec;
        const char* description;
    };
    using K = PortForwardKind;
    const Case cases[] = {
        {K::Local, "8080:localhost:80", {K::Local, "127.0.0.1", 8080, "localhost", 80},
         "L 127.0.0.1:8080 -> localhost:80"},
        {K::Local, "8080 localhost:80", {K::Local, "127.0.0.1", 8080, "localhost", 80},
         "L 127.0.0.1:8080 -> localhost:80"},
        {K::Local, "  8080\tlocalhost:80 ", {K::Local, "127.0.0.1", 8080, "localhost", 80},
         "L 127.0.0.1:8080 -> localhost:80"},
        {K::Local, "*:8080:db:5432", {K::Local, "0.0.0.0", 8080, "db", 5432},
         "L 0.0.0.0:8080 -> db:5432"},
        {K::Local, ":8080:db:5432", {K::Local, "0.0.0.0", 8080, "db", 5432},
         "L 0.0.0.0:8080 -> db:5432"},
        {K::Local, "[::1]:8080:[fe80::1]:22", {K::Local, "::1", 8080, "fe80::1", 22},
         "L ::1:8080 -> fe80::1:22"},
        {K::Local, "0:host:0", {K::Local, "127.0.0.1", 0, "host", 0},
         "L 127.0.0.1:0 -> host:0"},
        {K::Remote, "9000:localhost:3000", {K::Remote, "127.0.0.1", 9000, "localhost", 3000},
         "R 127.0.0.1:9000 -> localhost:3000"},
        {K::Remote, "10.0.0.5:9000:*:3000", {K::Remote, "10.0.0.5", 9000, "*", 3000},
         "R 10.0.0.5:9000 -> *:3000"},
        {K::Dynamic, "1080", {K::Dynamic, "127.0.0.1", 1080, std::nullopt, 0},
         "D 127.0.0.1:1080"},
        {K::Dynamic, "*:1080", {K::Dynamic, "0.0.0.0", 1080, std::nullopt, 0},
         "D 0.0.0.0:1080"},
        {K::Dynamic, "192.168.1.2:1080", {K::Dynamic, "192.168.1.2", 1080, std::nullopt, 0},
         "D 192.168.1.2:1080"},
        {K::Dynamic, "[::]:1080", {K::Dynamic, "::", 1080, std::nullopt, 0}, "D :::1080"},
        // An empty bind host keeps the unauthenticated SOCKS server on loopback.
        {K::Dynamic, ":1080", {K::Dynamic, "127.0.0.1", 1080, std::nullopt, 0},
         "D 127.0.0.1:1080"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const PortForwardSpec spec = PortForwardSpec::parse(c.kind, c.text);
        EXPECT_EQ(spec, c.spec);
        EXPECT_EQ(spec.description(), c.description);
    }
}

TEST(PortForwardSpec, RefusesMalformedArgumentsQuotingThemAsGiven)
{
    using K = PortForwardKind;
    struct Case { PortForwardKind kind; const char* text; const char* message; };
    const Case cases[] = {
        {K::Local, "", "'' is not a valid port forward."},
        {K::Local, "   ", "'   ' is not a valid port forward."},
        {K::Local, "1 2 3", "'1 2 3' is not a valid port forward."},
        {K::Dynamic, "1080 x:1", "'1080 x:1' is not a valid port forward."},
        {K::Local, "localhost:80",
         "'localhost:80' is not a port forward; expected [bind:]port:host:hostport."},
        {K::Local, ":80", "':80' is not a port forward; expected [bind:]port:host:hostport."},
        {K::Local, "8080", "'8080' is not a port forward; expected [bind:]port:host:hostport."},
        {K::Local, "8080::80", "'8080::80' is missing the destination host."},
        {K::Local, "8080 []:80", "'8080 []:80' is missing the destination host."},
        {K::Local, "65536:h:80", "'65536:h:80' has an invalid port '65536'."},
        {K::Local, "80a:h:80", "'80a:h:80' has an invalid port '80a'."},
        {K::Local, "-1:h:80", "'-1:h:80' has an invalid port '-1'."},
        {K::Local, "8080:h:", "'8080:h:' has an invalid port ''."},
        {K::Local, "99999999999999999999:h:1",
         "'99999999999999999999:h:1' has an invalid port '99999999999999999999'."},
        {K::Dynamic, "host:", "'host:' has an invalid port ''."},
        {K::Remote, "1 :22", "'1 :22' is missing the destination host."},
        {K::Remote, "1 host", "'1 host' has an invalid port 'host'."},
        // The port is checked before the host.
        {K::Local, "8080 :x", "'8080 :x' has an invalid port 'x'."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure(c.kind, c.text), c.message) << c.text;
}

TEST(PortForwardSpec, KindTexts)
{
    EXPECT_EQ(parsePortForwardKind("dynamic"), PortForwardKind::Dynamic);
    EXPECT_EQ(toString(PortForwardKind::Remote), "remote");
    EXPECT_FALSE(parsePortForwardKind("Local"));
    EXPECT_EQ(PortForwardSpec::loopback, "127.0.0.1");
}

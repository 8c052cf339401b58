#include "OstrelSessions/Import/ImportedClient.h"

#include <gtest/gtest.h>

using namespace ostrel::sessions;

TEST(ImportedJump, ParseChainTable)
{
    using Hops = std::vector<ImportedJump>;
    using std::nullopt;
    struct Case {
        std::optional<std::string> text;
        Hops hops;
    };
    const Case cases[] = {
        {nullopt, {}},
        {"", {}},
        {" \t\n", {}},
        {"NoNe", {}},
        {"bastion", {{"bastion", nullopt, nullopt}}},
        {"admin@bastion:2222, ops@[fe80::1]:22", {{"bastion", 2222, "admin"}, {"fe80::1", 22, "ops"}}},
        {"ssh://deploy@gate:2200//", {{"gate", 2200, "deploy"}}},
        {"SSH://gate", {{"gate", nullopt, nullopt}}},
        {"a@b@host", {{"host", nullopt, "a@b"}}},
        {"@host", {{"host", nullopt, nullopt}}},
        {"fe80::1", {{"fe80::1", nullopt, nullopt}}},
        {"host:abc", {{"host:abc", nullopt, nullopt}}},
        {":22", {{":22", nullopt, nullopt}}},
        {"[::1]", {{"::1", nullopt, nullopt}}},
        {"[::1", {{"::1", nullopt, nullopt}}},
        {"[::1]:x", {{"::1", nullopt, nullopt}}},
        {"[]:22", {}},
        {",,a,,b,", {{"a", nullopt, nullopt}, {"b", nullopt, nullopt}}},
        {"h:0", {{"h", 0, nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(absent)"));
        EXPECT_EQ(ImportedJump::parseChain(c.text), c.hops);
    }
}

TEST(ImportedClient, PlainNumberGlobAndProtocol)
{
    EXPECT_EQ(plainNumber("22"), 22);
    EXPECT_EQ(plainNumber("0022"), 22);
    EXPECT_EQ(plainNumber("9223372036854775807"), INT64_MAX);
    for (const char* text : {"", "+22", "-1", " 22", "2.5", "99999999999999999999", "9223372036854775808", "\u0663"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(plainNumber(text));
    }

    struct GlobCase { const char* pattern; const char* text; bool match; };
    const GlobCase globs[] = {
        {"*", "", true}, {"*", "anything", true}, {"", "", true}, {"", "a", false},
        {"WEB-*", "web-01", true}, {"a?c", "abc", true}, {"a?c", "ac", false},
        {"*.corp", "x.corp", true}, {"*.corp", "corp", false}, {"[h]:2222", "[h]:2222", true},
        {"[h]:2222", "h", false}, {"a*b*c", "aXbYbZc", true}, {"a*b*c", "aXbYbZ", false},
        {"?", "é", true}, {"ÉCOLE", "école", true}, {"*x", "xxxy", false},
    };
    for (const auto& c : globs) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
        EXPECT_EQ(Glob::isMatch(c.pattern, c.text), c.match);
    }
    // Going back only to the last star keeps the work within pattern times text, however many
    // stars a pattern holds, where trying every star's every length is exponential.
    const std::pair<std::string, std::string> hard[] = {
        {"*a*a*a*a*a*a*a*a*a*a*b", std::string(400, 'a')},
        {"*a*b*c*d*e*f*g*", "h12345"},
        {std::string(300, '*') + "x", std::string(300, 'y')},
    };
    for (const auto& [pattern, text] : hard) {
        SCOPED_TRACE(pattern.substr(0, 20));
        size_t steps = 0;
        EXPECT_FALSE(Glob::matchFolded(Glob::fold(pattern), Glob::fold(text), steps));
        EXPECT_LE(steps, (pattern.size() + 1) * (text.size() + 1));
    }

    EXPECT_EQ(parseImportedProtocol("unsupported"), ImportedProtocol::Unsupported);
    EXPECT_FALSE(parseImportedProtocol("SSH"));
    EXPECT_EQ(toString(ImportedProtocol::Telnet), "telnet");

    const ImportedClient fresh("a", "putty");
    EXPECT_EQ(fresh.protocol, ImportedProtocol::Ssh);
    EXPECT_EQ(fresh.port, 0);
    EXPECT_TRUE(fresh.host.empty() && fresh.identityFiles.empty() && fresh.warnings.empty());
    EXPECT_FALSE(fresh.username || fresh.proxy || fresh.keepAliveSeconds || fresh.serial);
    ImportedClient other = fresh;
    EXPECT_EQ(other, fresh);
    other.forwards.push_back({});
    EXPECT_NE(other, fresh);
}

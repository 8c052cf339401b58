#include "OstrelVault/VaultData.h"

#include <gtest/gtest.h>

using namespace ostrel::data;
using namespace ostrel::vault;

namespace {

const Timestamp At = *Timestamp::parse("2024-05-01T12:34:56.5+02:00");

std::string faultOf(std::string_view text)
{
    try {
        VaultData::fromJson(text);
    } catch (const JSONValue::ParseError& error) {
        return error.what();
    }
    return "no error";
}

std::shared_ptr<VaultData> sampleVault()
{
    auto vault = std::make_shared<VaultData>();
    vault->created = At;
    Folder folder;
    folder.id = Guid::random();
    folder.name = "Prod";
    vault->folders.push_back(folder);
    ClientRow client;
    client.id = Guid::random();
    client.name = "web";
    client.protocol = "ssh";
    client.host = "web.example";
    client.credentialId = Guid::random();
    vault->clients.push_back(client);
    vault->favorites.push_back(FavoriteRow{Guid::random(), Guid::empty, "client", client.id, "web"});
    vault->snippets.push_back(SnippetRow{Guid::random(), Guid::empty, "logs", "tail -f {{file}}", "", false, Guid::empty});
    AccountRow account;
    account.id = Guid::random();
    account.service = "github";
    vault->accounts.push_back(account);
    vault->secrets[*client.credentialId] = R"({"password":"hunter2","private_key":"-----BEGIN"})";
    vault->history.push_back(HistoryRow{1, client.id, "ls -la", 0, At});
    vault->knownHosts.push_back(KnownHostRow{Guid::random(), "web.example", 22, "ssh-ed25519", "SHA256:abc"});
    vault->aiUsage.push_back(UsageEntry{At, "anthropic", "chat", "m", 10, 20, 0.125, "assistant"});
    vault->settings["mcp.enabled"] = "true";
    vault->settings["backup.schedule"] = "daily";
    vault->stamps["client:" + client.id.description()] = At;
    return vault;
}

} // namespace

TEST(VaultData, WritesEveryMemberInOrderEvenWhenEmpty)
{
    VaultData vault;
    vault.created = At;
    EXPECT_EQ(vault.toJson(),
              "{\"version\":1,\"created\":\"2024-05-01T12:34:56.5+02:00\",\"folders\":[],\"clients\":[],"
              "\"favorites\":[],\"snippets\":[],\"accounts\":[],\"secrets\":{},\"history\":[],\"audit\":[],"
              "\"known_hosts\":[],\"ai_usage\":[],\"settings\":{},\"stamps\":{}}");
}

TEST(VaultData, RoundTripsWithMapsInSortedOrder)
{
    auto vault = sampleVault();
    const std::string text = vault->toJson();
    const auto back = VaultData::fromJson(text);
    EXPECT_EQ(back->toJson(), text);
    EXPECT_EQ(back->clients, vault->clients);
    EXPECT_EQ(back->aiUsage, vault->aiUsage);
    EXPECT_EQ(back->secrets, vault->secrets);
    EXPECT_EQ(vault->clone()->toJson(), text);
    EXPECT_LT(text.find("backup.schedule"), text.find("mcp.enabled"));
}

TEST(VaultData, ReadsDefaultsAndAbsorbsMistypedMembers)
{
    const auto before = Timestamp::now();
    auto empty = VaultData::fromJson("{}");
    EXPECT_EQ(empty->version, 1);
    EXPECT_GE(empty->created, before);
    EXPECT_TRUE(empty->clients.empty() && empty->secrets.empty() && empty->settings.empty());

    EXPECT_EQ(VaultData::fromJson(R"({"version":"2"})")->version, 1);
    EXPECT_EQ(VaultData::fromJson(R"({"version":1.5})")->version, 1);
    EXPECT_EQ(VaultData::fromJson(R"({"VERSION":3})")->version, 3);   // found ignoring case
    EXPECT_TRUE(VaultData::fromJson(R"({"clients":{"id":"x"}})")->clients.empty());

    const Guid id = Guid::random();
    std::string upper = id.description();
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto vault = VaultData::fromJson(R"({"secrets":{"nope":"a","{)" + upper + R"(}":"kept","00000000-0000-0000-0000-000000000001":5},)"
                                           R"("settings":{"a":"1","b":2,"c":true},"stamps":{"x":"2024-01-01T00:00:00Z","y":"later"}})");
    ASSERT_EQ(vault->secrets.size(), 1u);
    EXPECT_EQ(vault->secrets.at(id), "kept");
    EXPECT_NE(vault->toJson().find("\"" + id.description() + "\""), std::string::npos);
    EXPECT_EQ(vault->settings, (std::map<std::string, std::string>{{"a", "1"}}));
    ASSERT_EQ(vault->stamps.size(), 1u);
    EXPECT_TRUE(vault->stamps.count("x"));
}

TEST(VaultData, RefusesWhatIsNotAVault)
{
    for (const char* text : {"[]", "42", "\"vault\"", R"({"clients":[1]})", R"({"history":[{},null]})"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(faultOf(text), "Expected a JSON object.");
    }
    for (const char* text : {"", "{\"clients\":["}) {
        SCOPED_TRACE(text);
        EXPECT_NE(faultOf(text).find(" at byte "), std::string::npos);
    }
}

TEST(VaultData, SummaryCountsHostsAndKeys)
{
    VaultData vault;
    for (const char* protocol : {"ssh", "local", "Local"}) {
        ClientRow client;
        client.protocol = protocol;
        vault.clients.push_back(client);
    }
    const char* secrets[] = {
        R"({"private_key":"-----BEGIN"})",
        R"({"private_key":""})",
        R"({"private_key":"k","private_key":""})",
        R"({"PRIVATE_KEY":"k"})",
        R"({"private_key":7})",
        "not json",
        R"(["private_key"])",
    };
    for (const char* text : secrets)
        vault.secrets[Guid::random()] = text;
    const auto summary = vault.summary();
    EXPECT_EQ(summary.hosts, 2);
    EXPECT_EQ(summary.keys, 1);
    EXPECT_EQ(summary.secrets, 7);
}

TEST(VaultData, DescribesCountsWithSingularAndPluralWords)
{
    EXPECT_EQ((VaultSummary{3, 1, 1, 2, 0, 4, 0, 5, 1}.description()),
              "3 hosts, 1 folder, 2 saved secrets (1 key), 0 snippets, 4 accounts, 0 favourites, 5 history entries, "
              "1 audit entry");
    EXPECT_EQ((VaultSummary{1, 1, 1, 1, 1, 1, 1, 1, 1}.description()),
              "1 host, 1 folder, 1 saved secret (1 key), 1 snippet, 1 account, 1 favourite, 1 history entry, "
              "1 audit entry");
    EXPECT_EQ(VaultSummary{}.description(),
              "0 hosts, 0 folders, 0 saved secrets (0 keys), 0 snippets, 0 accounts, 0 favourites, 0 history entries, "
              "0 audit entries");
}

TEST(VaultData, UsageEntryReadsDefaults)
{
    const auto entry = UsageEntry::fromJson(JSONValue::parse(R"({"cost_usd":"0.5"})"));
    EXPECT_EQ(entry, UsageEntry{});
    EXPECT_EQ(entry.at.utcTicks(), 0);
    EXPECT_THROW(UsageEntry::fromJson(JSONValue::parse("[]")), JSONValue::ParseError);
    EXPECT_EQ(UsageEntry::fromJson(JSONValue::parse(R"({"cost_usd":0.25,"tokens_in":3})")).costUsd, 0.25);
}

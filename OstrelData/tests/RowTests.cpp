#include "OstrelData/AccountRow.h"
#include "OstrelData/AuditRows.h"
#include "OstrelData/ClientRows.h"
#include "OstrelData/CredentialRows.h"
#include "OstrelData/FavoriteSnippetHistoryRows.h"
#include "OstrelData/OrgRows.h"
#include "OstrelData/ServiceCatalog.h"

#include <gtest/gtest.h>

#include <cctype>

using namespace ostrel::data;

namespace {

Guid id(uint8_t n)
{
    Uuid bytes{};
    bytes[0] = 0x10;
    bytes[15] = n;
    return Guid(bytes);
}

std::string idText(uint8_t n)
{
    return id(n).description();
}

const Timestamp At = *Timestamp::parse("2024-05-01T12:34:56.5+02:00");
constexpr const char* AtText = "2024-05-01T12:34:56.5+02:00";

template <class Row> std::string emptyText()
{
    return Row::fromJson(JSONValue::parse("{}")).json().text();
}

template <class Row> std::string expectedFault(const char* text)
{
    try {
        Row::fromJson(JSONValue::parse(text));
    } catch (const JSONValue::ParseError& error) {
        return error.description();
    }
    return "(read)";
}

// The row's compact text from an empty object and from a full value, its round trip through
// text, and the one failure of fromJson.
template <class Row> void checkRow(const Row& full, const std::string& empty, const std::string& fullText)
{
    EXPECT_EQ(emptyText<Row>(), empty);
    EXPECT_EQ(Row::fromJson(JSONValue::parse(empty)), Row::fromJson(JSONValue::parse("{}")));
    EXPECT_EQ(full.json().text(), fullText);
    EXPECT_EQ(Row::fromJson(JSONValue::parse(fullText)), full);
    EXPECT_EQ(Row::fromJson(full.json()), full);
    for (const char* other : {"[]", "null", "1", "\"{}\""})
        EXPECT_EQ(expectedFault<Row>(other), "Expected a JSON object.");
}

std::string guidJson(uint8_t n)
{
    return "\"" + idText(n) + "\"";
}

} // namespace

TEST(Rows, OrganisationRows)
{
    const std::string zero = "\"00000000-0000-0000-0000-000000000000\"";
    const std::string minTime = "\"0001-01-01T00:00:00+00:00\"";
    {
        SCOPED_TRACE("Profile");
        checkRow(Profile{id(1), "ann@example.org", "Ann \xC3\x85", "pk", "sealed", JSONValue::obj({{"ops", 3}}), "rec"},
                 R"({"user_id":)" + zero + R"(,"email":"","display_name":""})",
                 R"({"user_id":)" + guidJson(1) + R"(,"email":"ann@example.org","display_name":"Ann \u00C5",)"
                 R"("public_key":"pk","enc_private_key":"sealed","kdf_params":{"ops":3},"enc_private_key_recovery":"rec"})");
    }
    {
        SCOPED_TRACE("Org");
        checkRow(Org{id(1), "Ops", id(2), At}, R"({"id":)" + zero + R"(,"name":"","created_by":)" + zero +
                     R"(,"created_at":)" + minTime + "}",
                 R"({"id":)" + guidJson(1) + R"(,"name":"Ops","created_by":)" + guidJson(2) + R"(,"created_at":")" +
                     AtText + "\"}");
    }
    {
        SCOPED_TRACE("OrgMember");
        checkRow(OrgMember{id(1), id(2), "admin", id(3), true},
                 R"({"org_id":)" + zero + R"(,"user_id":)" + zero + R"(,"role":"","suspended":false})",
                 R"({"org_id":)" + guidJson(1) + R"(,"user_id":)" + guidJson(2) + R"(,"role":"admin","custom_role_id":)" +
                     guidJson(3) + R"(,"suspended":true})");
    }
    {
        SCOPED_TRACE("RoleRow");
        checkRow(RoleRow{id(1), id(2), "Deploy", "operator", {"connect", "files"}},
                 R"({"id":)" + zero + R"(,"org_id":)" + zero + R"(,"name":"","base":"","default_rights":[]})",
                 R"({"id":)" + guidJson(1) + R"(,"org_id":)" + guidJson(2) +
                     R"(,"name":"Deploy","base":"operator","default_rights":["connect","files"]})");
    }
    {
        SCOPED_TRACE("OrgInvite");
        checkRow(OrgInvite{id(1), id(2), "bo@example.org", "readonly", At},
                 R"({"id":)" + zero + R"(,"org_id":)" + zero + R"(,"email":"","role":"","created_at":)" + minTime + "}",
                 R"({"id":)" + guidJson(1) + R"(,"org_id":)" + guidJson(2) +
                     R"(,"email":"bo@example.org","role":"readonly","created_at":")" + AtText + "\"}");
    }
    {
        SCOPED_TRACE("GroupRow");
        checkRow(GroupRow{id(1), id(2), "SRE"}, R"({"id":)" + zero + R"(,"org_id":)" + zero + R"(,"name":""})",
                 R"({"id":)" + guidJson(1) + R"(,"org_id":)" + guidJson(2) + R"(,"name":"SRE"})");
    }
    {
        SCOPED_TRACE("GroupMember");
        checkRow(GroupMember{id(1), id(2)}, R"({"group_id":)" + zero + R"(,"user_id":)" + zero + "}",
                 R"({"group_id":)" + guidJson(1) + R"(,"user_id":)" + guidJson(2) + "}");
    }
}

TEST(Rows, OrganisationRowEdgeCases)
{
    const Profile profile = Profile::fromJson(JSONValue::parse(R"({"email":"a@b","kdf_params":null,"extra":1})"));
    EXPECT_EQ(profile.displayName, "");
    EXPECT_FALSE(profile.kdfParams.has_value());
    EXPECT_EQ(profile.json().text(), R"({"user_id":"00000000-0000-0000-0000-000000000000","email":"a@b","display_name":""})");
    EXPECT_EQ(Profile::fromJson(JSONValue::parse(R"({"kdf_params":"argon2id"})")).kdfParams, JSONValue("argon2id"));

    const OrgMember member = OrgMember::fromJson(JSONValue::parse(R"({"custom_role_id":"admin","suspended":1})"));
    EXPECT_FALSE(member.customRoleId.has_value());
    EXPECT_FALSE(member.suspended);
    EXPECT_EQ(RoleRow::fromJson(JSONValue::parse(R"({"default_rights":["a",1,"b",null]})")).defaultRights,
              (std::vector<std::string>{"a", "b"}));

    const Org org{id(1), "Ops", id(2), *Timestamp::parse("2024-05-01T12:00:00+02:00")};
    Org moved = org;
    moved.createdAt = *Timestamp::parse("2024-05-01T10:00:00Z");
    EXPECT_EQ(org, moved);
    moved.name = "ops";
    EXPECT_NE(org, moved);
    // Text fields compare by canonical equivalence.
    Org composed = org;
    composed.name = "Caf\xC3\xA9";
    Org decomposed = org;
    decomposed.name = "Cafe\xCC\x81";
    EXPECT_EQ(composed, decomposed);
}

TEST(Rows, ReadingRulesShareTheLookupAndFallbacks)
{
    // The later of two equal keys wins; an exact key beats one that differs in case wherever
    // it stands; a lone key in other case is used.
    EXPECT_EQ(GroupRow::fromJson(JSONValue::parse(R"({"name":"a","name":"b"})")).name, "b");
    EXPECT_EQ(GroupRow::fromJson(JSONValue::parse(R"({"name":"exact","Name":"case"})")).name, "exact");
    EXPECT_EQ(GroupRow::fromJson(JSONValue::parse(R"({"NAME":"caps"})")).name, "caps");
    // Null counts as missing, except in a JSON-valued field.
    EXPECT_EQ(GroupRow::fromJson(JSONValue::parse(R"({"name":null})")).name, "");
    EXPECT_TRUE(FavoriteRow::fromJson(JSONValue::parse(R"({"payload":null})")).payload.isNull());
    // Identifiers in other spellings are read and written back canonical.
    std::string upperId = idText(7);
    for (char& c : upperId)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string upper = "{\"id\":\"{" + upperId + "}\"}";
    EXPECT_EQ(GroupRow::fromJson(JSONValue::parse(upper)).id, id(7));
    std::string bare = idText(7);
    std::erase(bare, '-');
    const GroupRow fromBare = GroupRow::fromJson(JSONValue::parse("{\"id\":\"" + bare + "\"}"));
    EXPECT_EQ(fromBare.json().text().substr(0, 44), "{\"id\":" + guidJson(7));
    // A number never reads as text and text never as a number or flag.
    const ClientRow client = ClientRow::fromJson(JSONValue::parse(R"({"port":"22","ai_allowed":"true","name":5})"));
    EXPECT_FALSE(client.port.has_value());
    EXPECT_FALSE(client.aiAllowed);
    EXPECT_EQ(client.name, "");
}

TEST(Rows, OptionalEmptyTextIsPresent)
{
    AccountRow account{};
    account.publicKey = "";
    const std::string text = account.json().text();
    EXPECT_NE(text.find("\"public_key\":\"\""), std::string::npos);
    EXPECT_EQ(AccountRow::fromJson(JSONValue::parse(text)).publicKey, "");
    EXPECT_FALSE(AccountRow::fromJson(JSONValue::parse(R"({"public_key":null})")).publicKey.has_value());
}

TEST(Rows, RoundTripExceptions)
{
    // A JSON-valued field holding a time comes back holding text.
    FavoriteRow favorite{id(1), id(2), "client", id(3), "db", "", "#A1B2C3", JSONValue::obj({{"at", At}}), 4};
    const FavoriteRow back = FavoriteRow::fromJson(JSONValue::parse(favorite.json().text()));
    EXPECT_NE(back, favorite);
    EXPECT_EQ(back.payload, JSONValue::obj({{"at", At.description()}}));
    // An optional JSON value holding null comes back absent.
    AuditEntry entry{};
    entry.detail = JSONValue();
    EXPECT_EQ(entry.json().text().find("\"detail\":null") != std::string::npos, true);
    EXPECT_FALSE(AuditEntry::fromJson(JSONValue::parse(entry.json().text())).detail.has_value());
    // A time the reader refuses (an offset of 15 hours) comes back as the minimum or absent.
    HistoryRow history{};
    history.at = Timestamp(At.utcTicks(), 15 * 60);
    EXPECT_EQ(HistoryRow::fromJson(JSONValue::parse(history.json().text())).at, Timestamp::minValue);
    ClientOptions options;
    options.elevationStart = Timestamp(At.utcTicks(), -15 * 60);
    EXPECT_FALSE(ClientOptions::fromJson(JSONValue::parse(options.json().text())).elevationStart.has_value());
}

TEST(Rows, CredentialRows)
{
    const std::string zero = "\"00000000-0000-0000-0000-000000000000\"";
    checkRow(CredentialRow{id(1), id(2), "db", "password", "c1ph3r", true, id(3)},
             R"({"id":)" + zero + R"(,"org_id":)" + zero +
                 R"(,"name":"","kind":"","ciphertext":"","rotate_flag":false,"created_by":)" + zero + "}",
             R"({"id":)" + guidJson(1) + R"(,"org_id":)" + guidJson(2) +
                 R"(,"name":"db","kind":"password","ciphertext":"c1ph3r","rotate_flag":true,"created_by":)" +
                 guidJson(3) + "}");
    checkRow(CredentialKeyRow{id(1), id(2), "wrapped"},
             R"({"credential_id":)" + zero + R"(,"user_id":)" + zero + R"(,"wrapped_key":""})",
             R"({"credential_id":)" + guidJson(1) + R"(,"user_id":)" + guidJson(2) + R"(,"wrapped_key":"wrapped"})");
    checkRow(AclEntry{id(1), id(2), "client", id(3), "group", id(4), "allow", {"connect"}},
             R"({"id":)" + zero + R"(,"org_id":)" + zero + R"(,"object_type":"","object_id":)" + zero +
                 R"(,"principal_type":"","principal_id":)" + zero + R"(,"effect":"","rights":[]})",
             R"({"id":)" + guidJson(1) + R"(,"org_id":)" + guidJson(2) + R"(,"object_type":"client","object_id":)" +
                 guidJson(3) + R"(,"principal_type":"group","principal_id":)" + guidJson(4) +
                 R"(,"effect":"allow","rights":["connect"]})");
    for (const char* flag : {"\"true\"", "1"}) {
        SCOPED_TRACE(flag);
        EXPECT_FALSE(CredentialRow::fromJson(JSONValue::parse(std::string(R"({"rotate_flag":)") + flag + "}")).rotateFlag);
    }
    EXPECT_EQ(AclEntry::fromJson(JSONValue::parse(R"({"rights":["a",2,null,"b"]})")).rights,
              (std::vector<std::string>{"a", "b"}));
}

TEST(Rows, AccountRow)
{
    const std::string zero = "\"00000000-0000-0000-0000-000000000000\"";
    checkRow(AccountRow{id(1), id(2), id(3), "github", "Work", "github.com", "ann", "ann@example.org", "Ann",
                        "ssh-ed25519 AAAA", {"github.com/acme", "github.com/*"}, id(4), true, "live"},
             R"({"id":)" + zero + R"(,"org_id":)" + zero + R"(,"created_by":)" + zero +
                 R"(,"service":"","label":"","host":"","username":"","email":"","git_name":"","rules":[],"shared":false})",
             R"({"id":)" + guidJson(1) + R"(,"org_id":)" + guidJson(2) + R"(,"created_by":)" + guidJson(3) +
                 R"(,"service":"github","label":"Work","host":"github.com","username":"ann","email":"ann@example.org",)"
                 R"("git_name":"Ann","public_key":"ssh-ed25519 AAAA","rules":["github.com/acme","github.com/*"],)"
                 R"("credential_id":)" + guidJson(4) + R"(,"shared":true,"mode":"live"})");
    for (const char* credential : {"\"\"", "\"nope\"", "5"}) {
        SCOPED_TRACE(credential);
        const AccountRow account =
            AccountRow::fromJson(JSONValue::parse(std::string(R"({"credential_id":)") + credential + "}"));
        EXPECT_FALSE(account.credentialId.has_value());
        EXPECT_EQ(account.json().text().find("credential_id"), std::string::npos);
    }
    EXPECT_TRUE(AccountRow::fromJson(JSONValue::parse(R"({"rules":"github.com"})")).rules.empty());

    struct Case { const char* id; const char* host; const char* name; };
    const Case services[] = {
        {"github", "github.com", "GitHub"},     {"gitlab", "gitlab.com", "GitLab"},
        {"bitbucket", "bitbucket.org", "Bitbucket"}, {"other", "", "Git host"},
        {"mcp", "", "MCP connector"},           {"GitHub", "", "GitHub"},
        {"", "", ""},                            {"acme-cloud", "", "acme-cloud"},
    };
    for (const auto& c : services) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(AccountRow::defaultHost(c.id), c.host);
        EXPECT_EQ(AccountRow::serviceName(c.id), c.name);
        EXPECT_EQ(ServiceCatalog::nameOf(c.id), c.name);
    }
}

TEST(Rows, AuditEntryAndKnownHost)
{
    const std::string zero = "\"00000000-0000-0000-0000-000000000000\"";
    checkRow(AuditEntry{7, id(1), At, id(2), "session", "session.connect", "db1:22",
                        JSONValue::parse(R"({"b":1.50,"a":[true]})"), "laptop", "genesis", std::string(64, 'a')},
             R"({"seq":0,"org_id":)" + zero + R"(,"at":"0001-01-01T00:00:00+00:00","kind":"","event":"","prev":"","hash":""})",
             R"({"seq":7,"org_id":)" + guidJson(1) + R"(,"at":")" + AtText + R"(","actor":)" + guidJson(2) +
                 R"(,"kind":"session","event":"session.connect","target":"db1:22","detail":{"b":1.50,"a":[true]},)"
                 R"("device":"laptop","prev":"genesis","hash":")" + std::string(64, 'a') + "\"}");
    checkRow(KnownHostRow{id(1), "DB1.example", 2222, "ssh-ed25519", "abc+/def"},
             R"({"id":)" + zero + R"(,"host":"","port":0,"key_type":"","fingerprint":""})",
             R"({"id":)" + guidJson(1) + R"(,"host":"DB1.example","port":2222,"key_type":"ssh-ed25519",)"
                 R"("fingerprint":"abc\u002B/def"})");

    // Text is never a number; an integral number in another notation has an integer reading.
    EXPECT_EQ(AuditEntry::fromJson(JSONValue::parse(R"({"seq":"5"})")).seq, 0);
    EXPECT_EQ(AuditEntry::fromJson(JSONValue::parse(R"({"seq":5.0})")).seq, 5);
    const AuditEntry timed = AuditEntry::fromJson(JSONValue::parse(R"({"at":"2024-05-01T12:00:00.1234567-03:30"})"));
    EXPECT_EQ(timed.at.offsetMinutes(), -210);
    EXPECT_EQ(timed.at.roundTripText(), "2024-05-01T12:00:00.1234567-03:30");
    EXPECT_EQ(AuditEntry::fromJson(JSONValue::parse(R"({"at":"noon"})")).at, Timestamp::minValue);
    EXPECT_EQ(KnownHostRow::fromJson(JSONValue::parse(R"({"port":"22"})")).port, 0);
    EXPECT_EQ(KnownHostRow::fromJson(JSONValue::parse(R"({"port":22})")).json().text().find("\"port\":22,") != std::string::npos, true);
}

// Every field the audit chain hashes survives a write and a read unchanged.
TEST(Rows, AuditEntryKeepsEveryHashedField)
{
    auto hashText = [](const AuditEntry& e) {
        return e.prev + "|" + std::to_string(e.seq) + "|" + e.at.roundTripText() + "|" + e.kind + "|" + e.event + "|" +
               e.target.value_or("") + "|" + (e.detail ? e.detail->text() : "") + "|" + e.device.value_or("");
    };
    const std::optional<JSONValue> details[] = {
        std::nullopt, JSONValue::parse(R"({"b":"x\u00e9","a":{"n":1.50}})"), JSONValue::parse("[1,\"<\",null]"),
        JSONValue("caf\xC3\xA9 +"), JSONValue::parse("1.50"), JSONValue::parse("-0"),
    };
    for (const auto& detail : details) {
        SCOPED_TRACE(detail ? detail->text() : "absent");
        AuditEntry entry{12, id(1), *Timestamp::parse("2024-05-01T12:00:00.1000000+05:45"), std::nullopt, "files",
                         "files.upload", "db1:/srv", detail, "laptop \xE2\x9C\x93", "genesis", "h"};
        const AuditEntry back = AuditEntry::fromJson(JSONValue::parse(entry.json().text()));
        EXPECT_EQ(hashText(back), hashText(entry));
    }
}

TEST(Rows, FavouritesSnippetsHistory)
{
    const std::string zero = "\"00000000-0000-0000-0000-000000000000\"";
    checkRow(FavoriteRow{id(1), id(2), "client", id(3), "db", "", "#A1B2C3", JSONValue::parse(R"({"z":1,"a":2})"), 4},
             R"({"id":)" + zero + R"(,"org_id":)" + zero + R"(,"kind":"","label":"","payload":null,"sort":0})",
             R"({"id":)" + guidJson(1) + R"(,"org_id":)" + guidJson(2) + R"(,"kind":"client","ref_id":)" + guidJson(3) +
                 R"(,"label":"db","icon":"","color":"#A1B2C3","payload":{"z":1,"a":2},"sort":4})");
    checkRow(SnippetRow{id(1), id(2), "Restart", "systemctl restart {{service}} --port {{port:8080}}", "restarts", true,
                        id(3)},
             R"({"id":)" + zero + R"(,"org_id":)" + zero +
                 R"(,"name":"","body":"","description":"","shared":false,"created_by":)" + zero + "}",
             R"({"id":)" + guidJson(1) + R"(,"org_id":)" + guidJson(2) +
                 R"(,"name":"Restart","body":"systemctl restart {{service}} --port {{port:8080}}",)"
                 R"("description":"restarts","shared":true,"created_by":)" + guidJson(3) + "}");
    checkRow(HistoryRow{42, id(1), "ls -la", -1, At},
             R"({"id":0,"command":"","at":"0001-01-01T00:00:00+00:00"})",
             R"({"id":42,"client_id":)" + guidJson(1) + R"(,"command":"ls -la","exit_code":-1,"at":")" + AtText + "\"}");

    EXPECT_EQ(FavoriteRow::fromJson(JSONValue::parse(R"({"sort":"3"})")).sort, 0);
    EXPECT_EQ(HistoryRow::fromJson(JSONValue::parse(R"({"exit_code":0})")).exitCode, 0);
    EXPECT_FALSE(HistoryRow::fromJson(JSONValue::parse(R"({"exit_code":"0"})")).exitCode.has_value());
    EXPECT_EQ(HistoryRow::fromJson(JSONValue::parse(R"({"id":"9"})")).id, 0);
}

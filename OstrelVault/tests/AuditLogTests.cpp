#include "OstrelVault/AuditLog.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ostrel::data;
using namespace ostrel::vault;

namespace {

const Timestamp At = *Timestamp::parse("2024-05-01T12:34:56.1+02:00");

std::vector<AuditEntry> chainOf(int count)
{
    std::vector<AuditEntry> entries;
    for (int i = 0; i < count; ++i)
        entries.push_back(AuditLog::next(entries, Guid::random(), Guid::random(), "session", "session.connect",
                                         "host-" + std::to_string(i), JSONValue::obj({{"n", i}}), "laptop",
                                         At.addingSeconds(i)));
    return entries;
}

} // namespace

TEST(AuditLog, HashesThePipeJoinedFieldsAsAnotherImplementationDoes)
{
    // Python: hashlib.sha256(b'genesis|1|2024-05-01T12:34:56.1000000+02:00|session|'
    //                        b'session.connect|web-1|{"port":22}|laptop').hexdigest()
    AuditEntry entry;
    entry.seq = 1;
    entry.at = At;
    entry.kind = "session";
    entry.event = "session.connect";
    entry.target = "web-1";
    entry.detail = JSONValue::obj({{"port", 22}});
    entry.device = "laptop";
    EXPECT_EQ(AuditLog::hashOf("genesis", entry), "0b4ad1dadf2fe1549c26e811542712ab396df9ebd9fbb419e4ab5ef4bb09c05b");

    // Absent and empty optional fields hash alike; the organisation and actor are not hashed.
    AuditEntry bare = entry;
    bare.target.reset();
    bare.detail.reset();
    bare.device = "";
    bare.orgId = Guid::random();
    bare.actor = Guid::random();
    EXPECT_EQ(AuditLog::hashOf("genesis", bare), "db4c9d95d96234c46dc8200f19f3f71fccc646f231ae4fcf483bd3aef5f7f62a");
    bare.target = "";
    bare.device.reset();
    EXPECT_EQ(AuditLog::hashOf("genesis", bare), "db4c9d95d96234c46dc8200f19f3f71fccc646f231ae4fcf483bd3aef5f7f62a");
}

TEST(AuditLog, NextNumbersAndLinksFromTheLastEntryOnly)
{
    const auto first = AuditLog::next({}, Guid::empty, std::nullopt, "k", "e", std::nullopt, std::nullopt,
                                      std::nullopt, At);
    EXPECT_EQ(first.seq, 1);
    EXPECT_EQ(first.prev, "genesis");
    EXPECT_EQ(first.hash, AuditLog::hashOf("genesis", first));

    auto entries = chainOf(3);
    entries.back().seq = 41;
    entries.front().kind = "tampered";   // earlier entries are not looked at
    const auto next = AuditLog::next(entries, Guid::empty, std::nullopt, "k", "e", std::nullopt, std::nullopt,
                                     std::nullopt, At);
    EXPECT_EQ(next.seq, 42);
    EXPECT_EQ(next.prev, entries.back().hash);
}

TEST(AuditLog, NextStoresTheDetailAsItWillReadBack)
{
    auto entry = AuditLog::next({}, Guid::empty, std::nullopt, "k", "e", std::nullopt, JSONValue(nullptr),
                                std::nullopt, At);
    EXPECT_FALSE(entry.detail.has_value());
    entry = AuditLog::next({}, Guid::empty, std::nullopt, "k", "e", std::nullopt, JSONValue::obj({{"when", At}}),
                           std::nullopt, At);
    ASSERT_TRUE(entry.detail.has_value());
    const JSONValue* when = entry.detail->find("when");
    ASSERT_NE(when, nullptr);
    EXPECT_EQ(when->kind(), JSONValue::Kind::String);
    EXPECT_EQ(AuditEntry::fromJson(JSONValue::parse(entry.json().text())), entry);
}

TEST(AuditLog, VerifiesAChainAndFindsWhereItBreaks)
{
    EXPECT_EQ(AuditLog::verify({}), (AuditVerification{0, std::nullopt}));
    EXPECT_EQ(AuditLog::verify(chainOf(5)), (AuditVerification{5, std::nullopt}));

    struct Case {
        const char* name;
        std::function<void(AuditEntry&)> change;
        bool breaks;
    };
    const Case cases[] = {
        {"kind", [](AuditEntry& e) { e.kind = "files"; }, true},
        {"event", [](AuditEntry& e) { e.event = "session.close"; }, true},
        {"target", [](AuditEntry& e) { e.target.reset(); }, true},
        {"detail", [](AuditEntry& e) { e.detail = JSONValue::obj({{"n", 99}}); }, true},
        {"device", [](AuditEntry& e) { e.device = "other"; }, true},
        {"seq", [](AuditEntry& e) { e.seq += 10; }, true},
        {"at", [](AuditEntry& e) { e.at = e.at.addingSeconds(1); }, true},
        {"offset of at only", [](AuditEntry& e) { e.at = Timestamp(e.at.utcTicks(), 0); }, true},
        {"org", [](AuditEntry& e) { e.orgId = Guid::random(); }, false},
        {"actor", [](AuditEntry& e) { e.actor.reset(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entries = chainOf(5);
        const int64_t seq = entries[2].seq;
        c.change(entries[2]);
        const auto result = AuditLog::verify(entries);
        EXPECT_EQ(result.checked, 5);
        EXPECT_EQ(result.brokenSeq, c.breaks ? std::optional<int64_t>(entries[2].seq) : std::nullopt);
        if (c.breaks && std::string(c.name) != "seq") {
            EXPECT_EQ(result.brokenSeq, seq);
        }
    }

    auto wrongStart = chainOf(2);
    wrongStart[0].prev = "start";
    EXPECT_EQ(AuditLog::verify(wrongStart).brokenSeq, 1);

    auto gap = chainOf(5);
    gap.erase(gap.begin() + 2);
    EXPECT_EQ(AuditLog::verify(gap), (AuditVerification{4, 4}));

    auto shortened = chainOf(5);
    shortened.resize(3);
    EXPECT_EQ(AuditLog::verify(shortened), (AuditVerification{3, std::nullopt}));
}

TEST(AuditLog, RebuildRenumbersAndRechains)
{
    auto entries = chainOf(4);
    entries[0].seq = 7;
    entries[1].seq = 7;
    entries[3].seq = 100;
    entries[2].kind = "changed";
    const auto rebuilt = AuditLog::rebuild(entries);
    ASSERT_EQ(rebuilt.size(), 4u);
    for (size_t i = 0; i < rebuilt.size(); ++i) {
        EXPECT_EQ(rebuilt[i].seq, static_cast<int64_t>(i) + 1);
        EXPECT_EQ(rebuilt[i].kind, entries[i].kind);
        EXPECT_EQ(rebuilt[i].target, entries[i].target);
        EXPECT_EQ(rebuilt[i].actor, entries[i].actor);
    }
    EXPECT_EQ(AuditLog::verify(rebuilt), (AuditVerification{4, std::nullopt}));
}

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

TEST(AuditLog, HashesBothFormatsAsAnotherImplementationDoes)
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

    // The framed format of new entries. Python: f = lambda v: '~,' if v is None else
    // f'{len(v.encode())}:{v},'; hashlib.sha256(('ostrel-audit-2\n' + ''.join(map(f, ['genesis',
    // '1', '2024-05-01T12:34:56.1000000+02:00', '00000000-0000-0000-0000-000000000000', None,
    // 'session', 'session.connect', 'web-1', '{"port":22}', 'laptop']))).encode()).hexdigest()
    AuditEntry framed = entry;
    framed.format = 2;
    EXPECT_EQ(AuditLog::hashOf("genesis", framed), "962bc947f8dd44ca22d6e5348b8e8f67c75687ceec6b89a20d3dbe1e5d583d6d");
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
        {"org", [](AuditEntry& e) { e.orgId = Guid::random(); }, true},
        {"actor", [](AuditEntry& e) { e.actor.reset(); }, true},
        {"format back to the first", [](AuditEntry& e) { e.format.reset(); }, true},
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

// Entries of the first format, as stored logs hold them, verify as they always did: the
// organisation and actor outside the hash, fields joined as they stand. A newer entry after them
// links on, and an entry of the first format after a newer one is refused.
TEST(AuditLog, StoredEntriesOfTheFirstFormatVerifyAsBefore)
{
    auto entries = chainOf(3);
    for (auto& entry : entries)
        entry.format.reset();
    entries = [&] {
        std::vector<AuditEntry> old;
        for (auto entry : entries) {
            entry.prev = old.empty() ? AuditLog::genesis : old.back().hash;
            entry.hash = AuditLog::hashOf(entry.prev, entry);
            old.push_back(entry);
        }
        return old;
    }();
    EXPECT_EQ(AuditLog::verify(entries), (AuditVerification{3, std::nullopt}));
    auto relabelled = entries;
    relabelled[1].orgId = Guid::random();
    relabelled[1].actor.reset();
    EXPECT_EQ(AuditLog::verify(relabelled), (AuditVerification{3, std::nullopt}));

    entries.push_back(AuditLog::next(entries, Guid::random(), std::nullopt, "k", "e", std::nullopt, std::nullopt,
                                     std::nullopt, At));
    EXPECT_EQ(entries.back().format, AuditLog::currentFormat);
    EXPECT_EQ(AuditLog::verify(entries), (AuditVerification{4, std::nullopt}));

    auto older = entries.back();
    older.format.reset();
    older.seq = 5;
    older.prev = entries.back().hash;
    older.hash = AuditLog::hashOf(older.prev, older);
    entries.push_back(older);
    EXPECT_EQ(AuditLog::verify(entries).brokenSeq, 5);
}

// A "|" in a field let text move into the next field with the hash unchanged.
TEST(AuditLog, NoFieldsTextCanMoveIntoAnother)
{
    AuditEntry one = AuditLog::next({}, Guid::empty, std::nullopt, "session", "session.connect", "web|1",
                                    JSONValue::obj({{"n", 1}}), std::nullopt, At);
    struct Case {
        const char* name;
        std::function<void(AuditEntry&)> move;
    };
    const Case cases[] = {
        {"target into event", [](AuditEntry& e) { e.event += "|web"; e.target = "1"; }},
        {"event into kind", [](AuditEntry& e) { e.kind += "|session.connect"; e.event = "web"; e.target = "1"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuditEntry moved = one;
        c.move(moved);
        auto asFirst = [](AuditEntry e) {
            e.format.reset();
            return AuditLog::hashOf("genesis", e);
        };
        EXPECT_EQ(asFirst(moved), asFirst(one)) << "the first format cannot tell them apart";
        EXPECT_NE(AuditLog::hashOf("genesis", moved), one.hash);
    }
    AuditEntry empty = one;
    empty.target = "";
    AuditEntry absent = one;
    absent.target.reset();
    EXPECT_NE(AuditLog::hashOf("genesis", empty), AuditLog::hashOf("genesis", absent));
}

// Entries cut from the end left a chain that verified; the head kept beside it shows the cut,
// also after later entries were appended.
TEST(AuditLog, TheHeadShowsACutEnd)
{
    auto entries = chainOf(5);
    std::optional<AuditHead> head;
    {
        std::vector<AuditEntry> grown;
        for (const auto& entry : entries) {
            grown.push_back(entry);
            head = AuditLog::headAfterAppend(grown, head);
        }
    }
    EXPECT_EQ(head, (AuditHead{5, entries.back().hash}));
    EXPECT_EQ(AuditLog::verify(entries, head), (AuditVerification{5, std::nullopt}));

    auto cut = entries;
    cut.resize(3);
    EXPECT_EQ(AuditLog::verify(cut, head), (AuditVerification{3, std::nullopt, 3}));
    EXPECT_EQ(AuditLog::verify({}, head), (AuditVerification{0, std::nullopt, 0}));

    // Appends after the cut leave the head where it was, so the cut still shows.
    cut.push_back(AuditLog::next(cut, Guid::empty, std::nullopt, "k", "e", std::nullopt, std::nullopt, std::nullopt, At));
    head = AuditLog::headAfterAppend(cut, head);
    EXPECT_EQ(head->seq, 5);
    EXPECT_EQ(AuditLog::verify(cut, head).cutAfter, 4);
    cut.push_back(AuditLog::next(cut, Guid::empty, std::nullopt, "k", "e", std::nullopt, std::nullopt, std::nullopt, At));
    head = AuditLog::headAfterAppend(cut, head);
    EXPECT_EQ(AuditLog::verify(cut, head).brokenSeq, 5) << "another entry 5 than the one the head names";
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

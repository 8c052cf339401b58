// The phone relay through the real backend client against the stand-in on its real
// PostgreSQL: every operation with its effect read back from the database, the readers over
// rows written directly in SQL, the unavailable mapping, and the access rules between accounts.

#include "OstrelPhoneControl/SupabaseRelay.h"

#include "OstrelData/SupabaseClient.h"
#include "OstrelPlatform/Text.h"
#include "testsupport/Backend.h"
#include "testsupport/HttpServer.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ostrel;
using namespace ostrel::phonecontrol;
using data::JSONValue;
using data::SupabaseClient;
using data::SupabaseConfig;
using data::SupabaseError;
using testsupport::Backend;

namespace {

struct Account {
    std::shared_ptr<SupabaseClient> client;
    std::string userId;
    std::shared_ptr<SupabaseRelay> relay;
};

Account signUp(const Backend& backend, const std::string& email)
{
    Account account;
    account.client = std::make_shared<SupabaseClient>(SupabaseConfig(backend.url(), backend.publishableKey()));
    const auto answer = account.client->send(
        "POST", "/auth/v1/signup", JSONValue::obj({{"email", email}, {"password", "correct horse"}}));
    account.userId = account.client->setSession(SupabaseClient::parseSession(*answer)).user.id;
    account.relay = std::make_shared<SupabaseRelay>(account.client);
    return account;
}

Uuid uuid(const char* text)
{
    return *PhoneIds::parse(text);
}

const Uuid Pair = uuid("6B1E2A0C-4F3D-4E8A-9C71-2D5F8E0A1B23");
const Uuid Pc = uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
const Uuid Phone = uuid("7d444840-9dc0-11d1-b245-5ffdce74fad2");

std::string q(const std::string& text)
{
    return JSONValue(text).text();
}

JSONValue rows(const Backend& backend, const std::string& statement, const std::string& params = "[]")
{
    return JSONValue::parse(backend.sql(statement, params));
}

std::vector<int64_t> counters(const std::vector<RelayMessage>& messages)
{
    std::vector<int64_t> out;
    for (const auto& m : messages)
        out.push_back(m.counter);
    return out;
}

std::vector<int64_t> range(int64_t first, int64_t last)
{
    std::vector<int64_t> out;
    for (int64_t i = first; i <= last; ++i)
        out.push_back(i);
    return out;
}

template <class E> E failureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const E& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "another error: " << other.what();
        throw;
    }
    ADD_FAILURE() << "no error";
    throw std::runtime_error("no error");
}

} // namespace

TEST(SupabaseRelay, FramesGoInAsFourMembersAndComeBackInCounterPages)
{
    Backend backend;
    Account ann = signUp(backend, "ann@example.test");
    ann.relay->addPair(Pair, Pc, Phone, "Desk", "Pixel");

    backend.forgetRequests();
    ann.relay->send(Pair, PhoneDirection::pcToPhone, 7, "c2VhbGVk+/==");
    const auto sent = backend.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/rest/v1/phone_messages");
    // Exactly four members in this order, the counter a number (the client's writer escapes "+").
    EXPECT_EQ(sent[0].body, R"({"pair_id":"6b1e2a0c-4f3d-4e8a-9c71-2d5f8e0a1b23","dir":"d2p","counter":7,)"
                            R"("sealed":"c2VhbGVk\u002B/=="})");
    EXPECT_EQ(sent[0].header("Prefer"), "return=minimal");
    const auto stored = rows(backend, "select user_id::text, pair_id::text, dir, counter, sealed from phone_messages");
    ASSERT_EQ(stored.arrayValue()->size(), 1u);
    EXPECT_EQ(stored.arrayValue()->front().find("user_id")->stringValue(), ann.userId);
    EXPECT_EQ(stored.arrayValue()->front().find("counter")->intValue(), 7);
    // A counter past what the column holds is refused here, before any request.
    backend.forgetRequests();
    EXPECT_STREQ(failureOf<ostrel::Error>([&] { ann.relay->send(Pair, PhoneDirection::pcToPhone, uint64_t(1) << 63, "x"); }).what(),
                 "The frame counter is out of range.");
    EXPECT_TRUE(backend.requests().empty());

    // 120 frames from the phone, written in reverse so the order comes from the query.
    backend.sql("insert into phone_messages (user_id, pair_id, dir, counter, sealed) "
                "select %s::uuid, %s::uuid, 'p2d', g, 'frame ' || g from generate_series(120, 1, -1) g",
                "[" + q(ann.userId) + "," + q(PhoneIds::text(Pair)) + "]");
    EXPECT_EQ(counters(ann.relay->receive(Pair, PhoneDirection::phoneToPc, 0)), range(1, 50));
    EXPECT_EQ(counters(ann.relay->receive(Pair, PhoneDirection::phoneToPc, 50)), range(51, 100));
    EXPECT_TRUE(ann.relay->receive(Pair, PhoneDirection::phoneToPc, 120).empty());
    backend.forgetRequests();
    const auto first = ann.relay->receive(Pair, PhoneDirection::phoneToPc, -1);
    EXPECT_EQ(counters(first), range(1, 50));
    EXPECT_EQ(backend.requests().at(0).query,
              "select=id,pair_id,dir,counter,sealed&pair_id=eq.6b1e2a0c-4f3d-4e8a-9c71-2d5f8e0a1b23&dir=eq.p2d"
              "&counter=gt.-1&order=counter.asc&limit=50");
    EXPECT_EQ(first[0].pairId, Pair);
    EXPECT_EQ(first[0].dir, "p2d");
    EXPECT_EQ(first[0].sealed, "frame 1");
    // Our own frame is another direction; another pair has nothing waiting.
    EXPECT_EQ(counters(ann.relay->receive(Pair, PhoneDirection::pcToPhone, 0)), std::vector<int64_t>{7});
    EXPECT_TRUE(ann.relay->receive(Phone, PhoneDirection::phoneToPc, -1).empty());

    ann.relay->deleteMessage(first[0].id);
    ann.relay->deleteMessage(first[0].id);   // already gone: no error
    EXPECT_EQ(counters(ann.relay->receive(Pair, PhoneDirection::phoneToPc, -1)).front(), 2);
    EXPECT_EQ(rows(backend, "select count(*) as n from phone_messages").arrayValue()->front().find("n")->intValue(),
              120);
}

TEST(SupabaseRelay, PairingRowsChangeOnlyAsTheirRulesSay)
{
    Backend backend;
    Account ann = signUp(backend, "ann@example.test");
    const std::string user = q(ann.userId), pc = q(PhoneIds::text(Pc));
    // Requests as a phone writes them (an older one with its key, one of the exchange by
    // commitment without), oldest first by created_at whatever their ids; one for another
    // computer and two answered ones that are not listed. They are planted as stored, past
    // the database's own dating, to read back every form of time it keeps.
    backend.sql("alter table phone_pair_requests disable trigger date_pair_request");
    backend.sql("insert into phone_pair_requests (id, user_id, pc_device_id, phone_device_id, phone_name, phone_info,"
                " phone_pub, status, expires_at, created_at, pairing_version) values "
                "('c0000000-0000-4000-8000-000000000003', %s, %s, %s, 'Pixel', 'Android 15', 'pub-a', 'pending',"
                " '2031-02-03T04:05:06.789012+00:00', now() - interval '3 minutes', null),"
                "('b0000000-0000-4000-8000-000000000002', %s, %s, %s, null, null, null, 'pending',"
                " '2031-02-03T04:05:06Z', now() - interval '2 minutes', 2),"
                "('a0000000-0000-4000-8000-000000000001', %s, %s, %s, 'Old', '', 'pub-c', 'allowed',"
                " '2031-02-03T04:05:06Z', now() - interval '1 minute', null),"
                "('d0000000-0000-4000-8000-000000000004', %s, %s, %s, 'Old', '', 'pub-d', 'denied',"
                " '2031-02-03T04:05:06Z', now(), null),"
                "('e0000000-0000-4000-8000-000000000005', %s, gen_random_uuid(), %s, 'Other', '', 'pub-e', 'pending',"
                " '2031-02-03T04:05:06Z', now(), 2)",
                "[" + user + "," + pc + "," + q(PhoneIds::text(Phone)) + "," + user + "," + pc + ","
                    + q(PhoneIds::text(Phone)) + "," + user + "," + pc + "," + q(PhoneIds::text(Phone)) + "," + user
                    + "," + pc + "," + q(PhoneIds::text(Phone)) + "," + user + "," + q(PhoneIds::text(Phone)) + "]");
    backend.sql("alter table phone_pair_requests enable trigger date_pair_request");
    const Uuid first = uuid("c0000000-0000-4000-8000-000000000003");
    const Uuid second = uuid("b0000000-0000-4000-8000-000000000002");
    const Uuid allowed = uuid("a0000000-0000-4000-8000-000000000001");

    auto requests = ann.relay->pairRequests(Pc);
    ASSERT_EQ(requests.size(), 2u);
    // PostgreSQL writes its times as "2031-02-03T04:05:06.789012+00:00".
    const PhoneTime expires = *PhoneTimes::parse("2031-02-03T04:05:06.789012Z");
    EXPECT_EQ(requests[0], (PairRequest{first, Pc, Phone, "Pixel", "Android 15", "pub-a", std::nullopt, std::nullopt,
                                        "pending", expires}));
    EXPECT_EQ(requests[1].id, second);
    EXPECT_EQ(requests[1].phoneName, "");
    EXPECT_EQ(requests[1].phoneInfo, "");
    EXPECT_EQ(requests[1].phonePub, "");
    EXPECT_EQ(requests[1].pairingVersion, 2);
    EXPECT_EQ(requests[1].expiresAt, *PhoneTimes::parse("2031-02-03T04:05:06Z"));

    // The commitment goes only over a pending request, the key and nonce only over a keyed
    // one; each step is listed.
    EXPECT_FALSE(ann.relay->offer(first, "pc-key", "pc-nonce"));
    EXPECT_TRUE(ann.relay->commit(first, "c0ffee"));
    EXPECT_FALSE(ann.relay->commit(first, "other"));
    EXPECT_FALSE(ann.relay->commit(allowed, "other"));
    EXPECT_FALSE(ann.relay->commit(uuid("f0000000-0000-4000-8000-000000000009"), "other"));
    requests = ann.relay->pairRequests(Pc);
    EXPECT_EQ(requests[0].status, "committed");
    EXPECT_EQ(requests[0].pcCommit, "c0ffee");
    backend.sql("update phone_pair_requests set status = 'keyed', phone_nonce = 'phone-nonce' where id = %s",
                "[" + q(PhoneIds::text(first)) + "]");
    EXPECT_EQ(ann.relay->pairRequests(Pc)[0].phoneNonce, "phone-nonce");
    EXPECT_TRUE(ann.relay->offer(first, "pc-key", "pc-nonce"));
    EXPECT_FALSE(ann.relay->offer(first, "other-key", "other-nonce"));
    EXPECT_FALSE(ann.relay->offer(allowed, "other-key", "other-nonce"));
    requests = ann.relay->pairRequests(Pc);
    EXPECT_EQ(requests[0].status, "offered");
    EXPECT_EQ(requests[0].pcPub, "pc-key");
    EXPECT_EQ(requests[0].pcNonce, "pc-nonce");
    EXPECT_EQ(rows(backend, "select pc_pub from phone_pair_requests where status = 'allowed'").text(),
              R"([{"pc_pub":null}])");

    // Answering writes the confirm code only when given.
    ann.relay->answerRequest(first, "allowed", std::string("00ff"));
    ann.relay->answerRequest(first, "denied", std::nullopt);
    EXPECT_EQ(rows(backend, "select status, confirm from phone_pair_requests where id = %s",
                   "[" + q(PhoneIds::text(first)) + "]").text(),
              R"([{"status":"denied","confirm":"00ff"}])");
    EXPECT_EQ(ann.relay->pairRequests(Pc).size(), 1u);

    // One read gives the eight newest, the newest last: older rows that stay do not crowd a
    // new one out.
    backend.sql("alter table phone_pair_requests disable trigger date_pair_request");
    for (int i = 1; i <= 9; ++i)
        backend.sql("insert into phone_pair_requests (id, user_id, pc_device_id, phone_device_id, status, expires_at,"
                    " created_at, pairing_version) values (%s, %s, %s, %s, 'pending', now() + interval '5 minutes',"
                    " now() + %s * interval '1 second', 2)",
                    "[" + q("f0000000-0000-4000-8000-00000000000" + std::to_string(i)) + "," + user + "," + pc + ","
                        + q(PhoneIds::text(Phone)) + "," + std::to_string(i) + "]");
    backend.sql("alter table phone_pair_requests enable trigger date_pair_request");
    requests = ann.relay->pairRequests(Pc);
    ASSERT_EQ(requests.size(), 8u);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(PhoneIds::text(requests[i].id), "f0000000-0000-4000-8000-00000000000" + std::to_string(i + 2));

    // A second addPair merges into the row; names are cut to 64 characters.
    const std::string accent = "e\xCC\x81";   // two code points, one character
    std::string longName;
    for (int i = 0; i < 70; ++i)
        longName += accent;
    ann.relay->addPair(Pair, Pc, Phone, "Desk", "Pixel");
    backend.forgetRequests();
    ann.relay->addPair(Pair, Pc, Phone, std::string(65, 'd'), longName);
    const auto posted = backend.requests().at(0);
    EXPECT_EQ(posted.query, "on_conflict=pair_id");
    EXPECT_EQ(posted.header("Prefer"), "resolution=merge-duplicates,return=minimal");
    const auto stored = rows(backend, "select pc_name, phone_name, revoked_at from phone_pairs");
    ASSERT_EQ(stored.arrayValue()->size(), 1u);
    EXPECT_EQ(stored.arrayValue()->front().find("pc_name")->stringValue(), std::string(64, 'd'));
    EXPECT_EQ(platform::Text::graphemeCount(*stored.arrayValue()->front().find("phone_name")->stringValue()), 64u);

    EXPECT_EQ(ann.relay->pairs(Pc), (std::vector<PairRow>{{Pair, Pc, Phone, std::nullopt}}));
    const auto before = PhoneClock::now();
    ann.relay->revokePair(Pair);
    ann.relay->revokePair(Phone);   // no such pair: nothing changes
    const auto after = PhoneClock::now();
    const auto pairs = ann.relay->pairs(Pc);
    ASSERT_EQ(pairs.size(), 1u);
    ASSERT_TRUE(pairs[0].revokedAt);
    EXPECT_GE(*pairs[0].revokedAt, std::chrono::floor<std::chrono::milliseconds>(before));
    EXPECT_LE(*pairs[0].revokedAt, after);
    EXPECT_TRUE(ann.relay->pairs(Phone).empty());
}

// Loose tables whose columns hold any JSON, so every malformed form a row can take reaches
// the readers through the real query; the filtered columns keep their types, and the counter
// sorts and compares by its digits through the operators below.
constexpr const char* LooseTables = R"sql(
drop table phone_messages, phone_pair_requests, phone_pairs;
create function loose_key(v json) returns numeric language sql immutable as
    $$ select case when (v #>> '{}') ~ '^-?[0-9]+$' then (v #>> '{}')::numeric end $$;
create function loose_cmp(a json, b json) returns integer language sql immutable as
    $$ select coalesce(sign(loose_key(a) - loose_key(b))::integer, 0) $$;
create function loose_lt(a json, b json) returns boolean language sql immutable as $$ select loose_cmp(a, b) < 0 $$;
create function loose_le(a json, b json) returns boolean language sql immutable as $$ select loose_cmp(a, b) <= 0 $$;
create function loose_eq(a json, b json) returns boolean language sql immutable as $$ select loose_cmp(a, b) = 0 $$;
create function loose_ge(a json, b json) returns boolean language sql immutable as $$ select loose_cmp(a, b) >= 0 $$;
create function loose_gt(a json, b json) returns boolean language sql immutable as $$ select loose_cmp(a, b) > 0 $$;
create operator < (leftarg = json, rightarg = json, function = loose_lt);
create operator <= (leftarg = json, rightarg = json, function = loose_le);
create operator = (leftarg = json, rightarg = json, function = loose_eq);
create operator >= (leftarg = json, rightarg = json, function = loose_ge);
create operator > (leftarg = json, rightarg = json, function = loose_gt);
create operator class loose_ops default for type json using btree as
    operator 1 <, operator 2 <=, operator 3 =, operator 4 >=, operator 5 >, function 1 loose_cmp(json, json);
create table phone_messages (id json, pair_id text, dir text, counter json, sealed json);
create table phone_pair_requests (id json, pc_device_id uuid, phone_device_id json, phone_name json,
    phone_info json, phone_pub json, pc_pub json, confirm json, status text, expires_at timestamptz, created_at serial,
    pairing_version json, pc_commit json, phone_nonce json, pc_nonce json);
create table phone_pairs (pair_id json, pc_device_id uuid, phone_device_id json, revoked_at json);
)sql";

TEST(SupabaseRelay, RowsInTheWrongFormAreSkippedAndAnUnreadableRevocationStillRevokes)
{
    Backend backend;
    Account ann = signUp(backend, "ann@example.test");
    backend.sql(LooseTables);
    const std::string pair = PhoneIds::text(Pair), pc = PhoneIds::text(Pc), phone = PhoneIds::text(Phone);

    backend.sql("insert into phone_messages values "
                "('1', %s, 'p2d', '1', '\"ok\"'),"
                "('\"2\"', %s, 'p2d', '2', '\"id as text\"'),"
                "('3', %s, 'p2d', '\"3\"', '\"counter as text\"'),"
                "('4', %s, 'p2d', '4.0', '\"counter with a fraction\"'),"
                "('5', %s, 'p2d', '5', '7'),"
                "('6', %s, 'p2d', '6', null),"
                "('7', %s, 'p2d', '7', '\"ok too\"')",
                "[" + q(pair) + "," + q(pair) + "," + q(pair) + "," + q(pair) + "," + q(pair) + "," + q(pair) + ","
                    + q(pair) + "]");
    const auto messages = ann.relay->receive(Pair, PhoneDirection::phoneToPc, -1);
    EXPECT_EQ(counters(messages), (std::vector<int64_t>{1, 7}));
    EXPECT_EQ(messages.back(), (RelayMessage{7, Pair, "p2d", 7, "ok too"}));
    // A pair id that is no UUID cannot pass the query's filter; the reader refuses it as well.
    EXPECT_FALSE(SupabaseRelay::message(JSONValue::parse(
        R"({"id":1,"pair_id":"6b1e2a0c4f3d4e8a9c712d5f8e0a1b23","dir":"p2d","counter":1,"sealed":"x"})")));

    const auto request = [&](const std::string& id, const std::string& phoneId, const std::string& pub,
                             const std::string& expires, const std::string& name) {
        backend.sql("insert into phone_pair_requests (id, pc_device_id, phone_device_id, phone_name, phone_pub, status,"
                    " expires_at) values (%s, %s, %s, %s, %s, 'pending', %s)",
                    "[" + q(id) + "," + q(pc) + "," + q(phoneId) + "," + q(name) + "," + q(pub) + "," + q(expires) + "]");
    };
    // The expiry stays a time column: the read asks the database for the requests not yet run
    // out. Expiries in other forms are the reader's to refuse.
    const std::string time = "2031-02-03T04:05:06Z";
    request("\"a0000000-0000-4000-8000-000000000001\"", "\"" + phone + "\"", "\"pub\"", time, "null");
    request("\"not a uuid\"", "\"" + phone + "\"", "\"pub\"", time, "\"x\"");
    request("\"a0000000-0000-4000-8000-000000000003\"", "\"phone\"", "\"pub\"", time, "\"x\"");
    request("\"a0000000-0000-4000-8000-000000000004\"", "\"" + phone + "\"", "44", time, "\"x\"");
    request("\"a0000000-0000-4000-8000-000000000007\"", "\"" + phone + "\"", "\"pub\"", time, "17");
    for (const auto& [expires, read] : {std::pair{"\"2031-02-03T04:05:06Z\"", true}, std::pair{"\"tomorrow\"", false},
                                        std::pair{"1700000000", false}, std::pair{"null", false}})
        EXPECT_EQ(SupabaseRelay::request(JSONValue::parse(
                      std::string(R"({"id":"a0000000-0000-4000-8000-000000000005","pc_device_id":")") + PhoneIds::text(Pc)
                      + R"(","phone_device_id":")" + phone + R"(","phone_pub":"pub","status":"pending","expires_at":)"
                      + expires + "}"))
                      .has_value(),
                  read)
            << expires;
    // The exchange's own columns: a version that is no integer is no version, and a request
    // without a key at all is read.
    backend.sql("insert into phone_pair_requests (id, pc_device_id, phone_device_id, status, expires_at, pairing_version,"
                " pc_commit) values ('\"a0000000-0000-4000-8000-000000000008\"', %s, %s, 'pending', %s, '\"2\"', '7')",
                "[" + q(pc) + "," + q("\"" + phone + "\"") + "," + q(time) + "]");
    const auto requests = ann.relay->pairRequests(Pc);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(PhoneIds::text(requests[0].id), "a0000000-0000-4000-8000-000000000001");
    EXPECT_EQ(requests[0].phoneName, "");   // JSON null
    EXPECT_EQ(PhoneIds::text(requests[1].id), "a0000000-0000-4000-8000-000000000007");
    EXPECT_EQ(requests[1].phoneName, "");   // a number
    EXPECT_FALSE(requests[1].pcPub);
    EXPECT_EQ(PhoneIds::text(requests[2].id), "a0000000-0000-4000-8000-000000000008");
    EXPECT_EQ(requests[2].phonePub, "");
    EXPECT_FALSE(requests[2].pairingVersion);
    EXPECT_FALSE(requests[2].pcCommit);

    const auto pairRow = [&](const std::string& pairId, const std::string& revoked) {
        backend.sql("insert into phone_pairs values (%s, %s, %s, %s)",
                    "[" + q(pairId) + "," + q(pc) + "," + q("\"" + phone + "\"") + "," + q(revoked) + "]");
    };
    pairRow("\"a0000000-0000-4000-8000-00000000000a\"", "null");
    pairRow("\"a0000000-0000-4000-8000-00000000000b\"", "\"2025-01-31T08:15:30.5+01:00\"");
    pairRow("\"a0000000-0000-4000-8000-00000000000c\"", "\"garbage\"");
    pairRow("\"a0000000-0000-4000-8000-00000000000d\"", "1700000000");
    pairRow("\"a0000000-0000-4000-8000-00000000000e\"", "false");
    pairRow("\"pair\"", "null");
    const auto pairs = ann.relay->pairs(Pc);
    ASSERT_EQ(pairs.size(), 5u);
    EXPECT_EQ(pairs[0].revokedAt, std::nullopt);
    EXPECT_EQ(pairs[1].revokedAt, *PhoneTimes::parse("2025-01-31T07:15:30.500Z"));
    for (size_t i = 2; i < 5; ++i)
        EXPECT_EQ(pairs[i].revokedAt, PairRow::unreadableTime) << i;
    // A row without the member at all stands.
    EXPECT_EQ(SupabaseRelay::pair(JSONValue::parse(
                  R"({"pair_id":")" + pair + R"(","pc_device_id":")" + pc + R"(","phone_device_id":")" + phone + "\"}"))
                  ->revokedAt,
              std::nullopt);
}

TEST(SupabaseRelay, ABackendWithoutThePhoneTablesIsUnavailableForEveryOperation)
{
    Backend backend;
    Account ann = signUp(backend, "ann@example.test");
    backend.sql("drop table phone_messages, phone_pair_requests, phone_pairs");
    PhoneRelay& relay = *ann.relay;
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"send", [&] { relay.send(Pair, PhoneDirection::pcToPhone, 1, "x"); }},
        {"receive", [&] { relay.receive(Pair, PhoneDirection::phoneToPc, 0); }},
        {"delete", [&] { relay.deleteMessage(1); }},
        {"pairRequests", [&] { relay.pairRequests(Pc); }},
        {"commit", [&] { relay.commit(Pair, "c"); }},
        {"offer", [&] { relay.offer(Pair, "k", "n"); }},
        {"answerRequest", [&] { relay.answerRequest(Pair, "denied", std::nullopt); }},
        {"addPair", [&] { relay.addPair(Pair, Pc, Phone, "a", "b"); }},
        {"revokePair", [&] { relay.revokePair(Pair); }},
        {"pairs", [&] { relay.pairs(Pc); }},
    };
    for (const auto& [name, call] : operations) {
        SCOPED_TRACE(name);
        EXPECT_STREQ(failureOf<RelayUnavailableError>(call).what(), "Phone control isn't available yet.");
    }
}

TEST(SupabaseRelay, OnlyAMissingTableIsUnavailableAndEveryOtherRefusalPassesUnchanged)
{
    struct Case { int status; const char* code; bool unavailable; };
    const Case cases[] = {
        {404, "PGRST999", true},
        {400, "42P01", true},
        {500, "PGRST205", true},
        {401, "PGRST301", false},
        {400, "pgrst205", false},
        {503, "42P0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        testsupport::HttpServer server([&](const testsupport::HttpExchange&) {
            return testsupport::HttpReply::json(c.status, std::string(R"({"code":")") + c.code
                                                              + R"(","message":"refused","details":null,"hint":null})");
        });
        auto client = std::make_shared<SupabaseClient>(SupabaseConfig(server.url(), "pk"));
        client->setSession({"access", "refresh", PhoneClock::now() + std::chrono::hours(1), {"u", {}, {}, false, {}}});
        SupabaseRelay relay(client);
        const auto call = [&] { relay.pairs(Pc); };
        if (c.unavailable) {
            failureOf<RelayUnavailableError>(call);
        } else {
            const auto error = failureOf<SupabaseError>(call);
            EXPECT_EQ(error.status(), c.status);
            EXPECT_EQ(error.code(), c.code);
        }
    }
    // A transport failure passes as the client's own error.
    testsupport::HttpServer gone([](const testsupport::HttpExchange&) { return testsupport::HttpReply{}; });
    const std::string url = gone.url();
    gone.stop();
    auto client = std::make_shared<SupabaseClient>(SupabaseConfig(url, "pk"));
    client->setSession({"access", "refresh", PhoneClock::now() + std::chrono::hours(1), {"u", {}, {}, false, {}}});
    EXPECT_EQ(failureOf<SupabaseError>([&] { SupabaseRelay(client).receive(Pair, PhoneDirection::phoneToPc, 0); }).code(),
              "network");
}

TEST(SupabaseRelay, AnotherAccountReachesNoRowOfTheFirst)
{
    Backend backend;
    Account ann = signUp(backend, "ann@example.test");
    Account bob = signUp(backend, "bob@example.test");
    ann.relay->addPair(Pair, Pc, Phone, "Desk", "Pixel");
    ann.relay->send(Pair, PhoneDirection::pcToPhone, 1, "ann's frame");
    backend.sql("insert into phone_pair_requests (id, user_id, pc_device_id, phone_device_id, phone_pub, expires_at)"
                " values ('a0000000-0000-4000-8000-000000000001', %s, %s, %s, 'pub', now() + interval '1 hour')",
                "[" + q(ann.userId) + "," + q(PhoneIds::text(Pc)) + "," + q(PhoneIds::text(Phone)) + "]");
    const Uuid request = uuid("a0000000-0000-4000-8000-000000000001");
    const std::string snapshot =
        backend.sql("select (select json_agg(m order by id) from phone_messages m) as m,"
                    " (select json_agg(r) from phone_pair_requests r) as r, (select json_agg(p) from phone_pairs p) as p");

    // Bob sees nothing and changes nothing of Ann's.
    EXPECT_TRUE(bob.relay->receive(Pair, PhoneDirection::pcToPhone, -1).empty());
    EXPECT_TRUE(bob.relay->pairRequests(Pc).empty());
    EXPECT_TRUE(bob.relay->pairs(Pc).empty());
    EXPECT_FALSE(bob.relay->commit(request, "bob's commitment"));
    bob.relay->answerRequest(request, "denied", std::string("00"));
    bob.relay->revokePair(Pair);
    const int64_t annFrame = ann.relay->receive(Pair, PhoneDirection::pcToPhone, -1).at(0).id;
    bob.relay->deleteMessage(annFrame);
    EXPECT_EQ(bob.client->deleteRows("phone_messages", "id=gt.0"), 0);
    // Frames naming Ann's pair, a pair of Ann's taken over, rows made out to Ann: refused.
    EXPECT_EQ(failureOf<SupabaseError>([&] { bob.relay->send(Pair, PhoneDirection::phoneToPc, 2, "flood"); }).code(),
              "42501");
    EXPECT_EQ(failureOf<SupabaseError>([&] { bob.relay->addPair(Pair, Pc, Phone, "Bob's", "Bob's"); }).code(), "42501");
    EXPECT_EQ(failureOf<SupabaseError>([&] {
                  bob.client->insertOnly("phone_pairs", JSONValue::obj({{"pair_id", PhoneIds::text(Phone)},
                                                                        {"user_id", ann.userId},
                                                                        {"pc_device_id", PhoneIds::text(Pc)},
                                                                        {"phone_device_id", PhoneIds::text(Phone)}}));
              }).code(),
              "42501");
    EXPECT_EQ(bob.client->update("phone_pairs", "pair_id=eq." + PhoneIds::text(Pair),
                                 JSONValue::obj({{"user_id", bob.userId}})),
              0);
    EXPECT_EQ(backend.sql("select (select json_agg(m order by id) from phone_messages m) as m,"
                          " (select json_agg(r) from phone_pair_requests r) as r,"
                          " (select json_agg(p) from phone_pairs p) as p"),
              snapshot);

    // Ann cannot hand her own rows to Bob either.
    EXPECT_EQ(failureOf<SupabaseError>([&] {
                  ann.client->update("phone_pairs", "pair_id=eq." + PhoneIds::text(Pair),
                                     JSONValue::obj({{"user_id", bob.userId}}));
              }).code(),
              "42501");

    // With a second factor set up, Ann's password-only session reaches nothing until she passes it.
    backend.addFactor("ann@example.test");
    EXPECT_TRUE(ann.relay->pairs(Pc).empty());
    EXPECT_TRUE(ann.relay->receive(Pair, PhoneDirection::pcToPhone, -1).empty());
}

#include "OstrelPhoneControl/SupabaseRelay.h"

#include "OstrelData/SupabaseClient.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <limits>

namespace ostrel::phonecontrol {

using data::JSONObject;
using data::JSONValue;

namespace {

constexpr std::string_view Messages = "phone_messages";
constexpr std::string_view Requests = "phone_pair_requests";
constexpr std::string_view Pairs = "phone_pairs";
constexpr size_t NameLimit = 64;

std::optional<std::string> stringOf(const JSONObject& row, std::string_view key)
{
    const JSONValue* value = row.find(key);
    if (!value || value->kind() != JSONValue::Kind::String)
        return std::nullopt;
    return value->stringValue();
}

std::optional<int64_t> integerOf(const JSONObject& row, std::string_view key)
{
    const JSONValue* value = row.find(key);
    if (!value || value->kind() != JSONValue::Kind::Number)
        return std::nullopt;
    // A plain decimal integer only: "7.0" and "7e0" are no row ids or counters.
    const std::string_view text = *value->numberText();
    if (text.find_first_of(".eE") != std::string::npos)
        return std::nullopt;
    return value->intValue();
}

std::optional<Uuid> uuidOf(const JSONObject& row, std::string_view key)
{
    const auto text = stringOf(row, key);
    return text ? PhoneIds::parse(*text) : std::nullopt;
}

std::optional<PhoneTime> timeOf(const JSONObject& row, std::string_view key)
{
    const auto text = stringOf(row, key);
    return text ? PhoneTimes::parse(*text) : std::nullopt;
}

std::string id(const Uuid& uuid)
{
    return PhoneIds::text(uuid);
}

} // namespace

SupabaseRelay::SupabaseRelay(std::shared_ptr<data::SupabaseClient> db, std::function<PhoneTime()> now)
    : m_db(std::move(db)), m_now(std::move(now))
{
}

bool SupabaseRelay::isUnavailable(const data::SupabaseError& error)
{
    return error.status() == 404 || error.code() == "PGRST205" || error.code() == "42P01";
}

std::optional<RelayMessage> SupabaseRelay::message(const JSONValue& value)
{
    const JSONObject* row = value.objectValue();
    if (!row)
        return std::nullopt;
    const auto rowId = integerOf(*row, "id");
    const auto pairId = uuidOf(*row, "pair_id");
    const auto dir = stringOf(*row, "dir");
    const auto counter = integerOf(*row, "counter");
    const auto sealed = stringOf(*row, "sealed");
    if (!rowId || !pairId || !dir || !counter || !sealed)
        return std::nullopt;
    return RelayMessage{*rowId, *pairId, *dir, *counter, *sealed};
}

std::optional<PairRequest> SupabaseRelay::request(const JSONValue& value)
{
    const JSONObject* row = value.objectValue();
    if (!row)
        return std::nullopt;
    const auto requestId = uuidOf(*row, "id");
    const auto pcDeviceId = uuidOf(*row, "pc_device_id");
    const auto phoneDeviceId = uuidOf(*row, "phone_device_id");
    const auto status = stringOf(*row, "status");
    const auto expiresAt = timeOf(*row, "expires_at");
    if (!requestId || !pcDeviceId || !phoneDeviceId || !status || !expiresAt)
        return std::nullopt;
    // The phone's key comes with an older request and only later in the exchange by
    // commitment, so a request without one is still read; one in another form is not.
    if (const JSONValue* pub = row->find("phone_pub"); pub && !pub->isNull() && pub->kind() != JSONValue::Kind::String)
        return std::nullopt;
    return PairRequest{*requestId,
                       *pcDeviceId,
                       *phoneDeviceId,
                       stringOf(*row, "phone_name").value_or(""),
                       stringOf(*row, "phone_info").value_or(""),
                       stringOf(*row, "phone_pub").value_or(""),
                       stringOf(*row, "pc_pub"),
                       stringOf(*row, "confirm"),
                       *status,
                       *expiresAt,
                       integerOf(*row, "pairing_version"),
                       stringOf(*row, "pc_commit"),
                       stringOf(*row, "phone_nonce"),
                       stringOf(*row, "pc_nonce")};
}

std::optional<PairRow> SupabaseRelay::pair(const JSONValue& value)
{
    const JSONObject* row = value.objectValue();
    if (!row)
        return std::nullopt;
    const auto pairId = uuidOf(*row, "pair_id");
    const auto pcDeviceId = uuidOf(*row, "pc_device_id");
    const auto phoneDeviceId = uuidOf(*row, "phone_device_id");
    if (!pairId || !pcDeviceId || !phoneDeviceId)
        return std::nullopt;
    PairRow pair{*pairId, *pcDeviceId, *phoneDeviceId, std::nullopt};
    // Revocation does not fail open: anything but null or absence revokes, and a member that
    // does not read as a time gets the placeholder time.
    const JSONValue* revoked = row->find("revoked_at");
    if (revoked && !revoked->isNull())
        pair.revokedAt = timeOf(*row, "revoked_at").value_or(PairRow::unreadableTime);
    return pair;
}

void SupabaseRelay::send(const Uuid& pairId, PhoneDirection dir, uint64_t counter, const std::string& sealedBase64)
{
    if (counter > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw ostrel::Error("The frame counter is out of range.");
    const JSONValue row = JSONValue::obj({{"pair_id", id(pairId)},
                                          {"dir", std::string(column(dir))},
                                          {"counter", static_cast<int64_t>(counter)},
                                          {"sealed", sealedBase64}});
    guarded([&] { m_db->insertOnly(Messages, row); });
}

std::vector<RelayMessage> SupabaseRelay::receive(const Uuid& pairId, PhoneDirection dir, int64_t after)
{
    const auto query = data::RestQuery::select("id,pair_id,dir,counter,sealed")
                           .eq("pair_id", id(pairId))
                           .eq("dir", column(dir))
                           .gt("counter", after)
                           .order("counter.asc")
                           .limit(50);
    const auto rows = guarded([&] { return m_db->select<JSONValue>(Messages, query); });
    std::vector<RelayMessage> result;
    for (const auto& row : rows)
        if (auto read = message(row))
            result.push_back(std::move(*read));
    return result;
}

void SupabaseRelay::deleteMessage(int64_t rowId)
{
    guarded([&] { m_db->deleteRows(Messages, data::RestQuery().eq("id", std::to_string(rowId))); });
}

std::vector<PairRequest> SupabaseRelay::pairRequests(const Uuid& pcDeviceId)
{
    // The newest few that have not run out: the database dates each request and ends it
    // within minutes, so rows that whoever held the session once wrote cannot crowd a new
    // request out.
    const auto query =
        data::RestQuery::select("id,pc_device_id,phone_device_id,phone_name,phone_info,phone_pub,pc_pub,confirm,status,"
                                "expires_at,pairing_version,pc_commit,phone_nonce,pc_nonce")
            .eq("pc_device_id", id(pcDeviceId))
            .in("status", {"pending", "committed", "keyed", "offered"})
            .gt("expires_at", PhoneTimes::iso(m_now()))
            .order("created_at.desc")
            .limit(static_cast<int64_t>(requestLimit));
    const auto rows = guarded([&] { return m_db->select<JSONValue>(Requests, query); });
    std::vector<PairRequest> result;
    for (const auto& row : rows)
        if (auto read = request(row))
            result.push_back(std::move(*read));
    std::reverse(result.begin(), result.end());
    return result;
}

bool SupabaseRelay::commit(const Uuid& requestId, const std::string& pcCommit)
{
    const JSONValue patch = JSONValue::obj({{"pc_commit", pcCommit}, {"status", "committed"}});
    const auto filter = data::RestQuery().eq("id", id(requestId)).eq("status", "pending");
    return guarded([&] { return m_db->update(Requests, filter, patch); }) > 0;
}

bool SupabaseRelay::offer(const Uuid& requestId, const std::string& pcPub, const std::string& pcNonce)
{
    const JSONValue patch = JSONValue::obj({{"pc_pub", pcPub}, {"pc_nonce", pcNonce}, {"status", "offered"}});
    const auto filter = data::RestQuery().eq("id", id(requestId)).eq("status", "keyed");
    return guarded([&] { return m_db->update(Requests, filter, patch); }) > 0;
}

void SupabaseRelay::answerRequest(const Uuid& requestId, const std::string& status,
                                  const std::optional<std::string>& confirmHex)
{
    std::optional<JSONValue> confirm;
    if (confirmHex)
        confirm = JSONValue(*confirmHex);
    const JSONValue patch = JSONValue::obj({{"status", status}, {"confirm", confirm}});
    guarded([&] { m_db->update(Requests, data::RestQuery().eq("id", id(requestId)), patch); });
}

void SupabaseRelay::addPair(const Uuid& pairId, const Uuid& pcDeviceId, const Uuid& phoneDeviceId,
                            const std::string& pcName, const std::string& phoneName)
{
    const JSONValue row = JSONValue::obj({{"pair_id", id(pairId)},
                                          {"pc_device_id", id(pcDeviceId)},
                                          {"phone_device_id", id(phoneDeviceId)},
                                          {"pc_name", platform::Text::prefixGraphemes(pcName, NameLimit)},
                                          {"phone_name", platform::Text::prefixGraphemes(phoneName, NameLimit)}});
    guarded([&] {
        m_db->postRows(Pairs, row, std::string("on_conflict=pair_id"), "resolution=merge-duplicates,return=minimal");
    });
}

void SupabaseRelay::revokePair(const Uuid& pairId)
{
    const JSONValue patch = JSONValue::obj({{"revoked_at", PhoneTimes::iso(PhoneClock::now())}});
    guarded([&] { m_db->update(Pairs, data::RestQuery().eq("pair_id", id(pairId)), patch); });
}

std::vector<PairRow> SupabaseRelay::pairs(const Uuid& pcDeviceId)
{
    const auto query =
        data::RestQuery::select("pair_id,pc_device_id,phone_device_id,revoked_at").eq("pc_device_id", id(pcDeviceId));
    const auto rows = guarded([&] { return m_db->select<JSONValue>(Pairs, query); });
    std::vector<PairRow> result;
    for (const auto& row : rows)
        if (auto read = pair(row))
            result.push_back(std::move(*read));
    return result;
}

} // namespace ostrel::phonecontrol

#include "OstrelAppCore/Team/GoverningOrg.h"

#include "OstrelAppCore/Team/TeamPolicyService.h"
#include "OstrelData/JSONValue.h"
#include "OstrelSecurity/LocalStore.h"

namespace ostrel::core {

using data::Guid;
using data::JSONValue;

namespace {

struct Record {
    Guid org;
    bool chosen = false;
};

std::optional<Record> load(security::LocalStore& store, const Guid& userId)
{
    const auto text = store.loadBlob(GoverningOrg::blobName(userId));
    if (!text)
        return std::nullopt;
    try {
        const JSONValue json = JSONValue::parse(*text);
        const JSONValue* org = json.find("org");
        const std::optional<std::string> id = org ? org->stringValue() : std::nullopt;
        const auto parsed = id ? Guid::parse(*id) : std::nullopt;
        if (!parsed)
            return std::nullopt;
        const JSONValue* chosen = json.find("chosen");
        return Record{*parsed, chosen && chosen->boolValue().value_or(false)};
    } catch (const JSONValue::ParseError&) {
        return std::nullopt;
    }
}

// Best effort: a record that could not be written leaves the held policies to say.
void save(security::LocalStore& store, const Guid& userId, const Record& record)
{
    try {
        store.saveBlob(GoverningOrg::blobName(userId),
                       JSONValue::obj({{"org", record.org.description()}, {"chosen", JSONValue(record.chosen)}}).text());
    } catch (const std::exception&) {
    }
}

} // namespace

std::string GoverningOrg::blobName(const Guid& userId)
{
    return "team-org-" + userId.compact();
}

std::optional<GoverningOrg::Holding> GoverningOrg::holding(security::LocalStore& store, const Guid& userId)
{
    const auto record = load(store, userId);
    if (!record) {
        const auto held = TeamPolicyService::heldOrganisation(store, userId);
        return held ? std::optional(Holding{*held, Hold::Policy}) : std::nullopt;
    }
    // One the sign-in opened holds only once its policy did: an organisation that sets
    // nothing leaves the person unmanaged, as the backend's next choice would.
    if (TeamPolicyService(nullptr, store, userId, record->org).hasHeldPolicy())
        return Holding{record->org, Hold::Policy};
    if (record->chosen)
        return Holding{record->org, Hold::Choice};
    return std::nullopt;
}

void GoverningOrg::chose(security::LocalStore& store, const Guid& userId, const Guid& orgId)
{
    save(store, userId, {orgId, true});
}

void GoverningOrg::opened(security::LocalStore& store, const Guid& userId, const Guid& orgId)
{
    if (const auto record = load(store, userId); record && record->org == orgId)
        return;
    save(store, userId, {orgId, false});
}

void GoverningOrg::left(security::LocalStore& store, const Guid& userId, const Guid& orgId)
{
    if (const auto record = load(store, userId); record && record->org == orgId && record->chosen)
        save(store, userId, {orgId, false});
}

} // namespace ostrel::core

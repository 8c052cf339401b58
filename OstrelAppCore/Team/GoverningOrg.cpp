#include "OstrelAppCore/Team/GoverningOrg.h"

#include "OstrelAppCore/Team/TeamPolicyService.h"
#include "OstrelData/JSONValue.h"
#include "OstrelSecurity/LocalStore.h"

namespace ostrel::core {

using data::Guid;
using data::JSONValue;

namespace {

std::optional<Guid> recorded(security::LocalStore& store, const Guid& userId)
{
    const auto text = store.loadBlob(GoverningOrg::blobName(userId));
    if (!text)
        return std::nullopt;
    try {
        const JSONValue json = JSONValue::parse(*text);
        const JSONValue* org = json.find("org");
        const std::optional<std::string> id = org ? org->stringValue() : std::nullopt;
        return id ? Guid::parse(*id) : std::nullopt;
    } catch (const JSONValue::ParseError&) {
        return std::nullopt;
    }
}

} // namespace

std::string GoverningOrg::blobName(const Guid& userId)
{
    return "team-org-" + userId.compact();
}

std::optional<Guid> GoverningOrg::holding(security::LocalStore& store, const Guid& userId)
{
    const auto org = recorded(store, userId);
    if (!org)
        return TeamPolicyService::heldOrganisation(store, userId);
    if (TeamPolicyService(nullptr, store, userId, *org).hasHeldPolicy())
        return org;
    return std::nullopt;
}

void GoverningOrg::record(security::LocalStore& store, const Guid& userId, const Guid& orgId)
{
    if (recorded(store, userId) == orgId)
        return;
    try {
        store.saveBlob(blobName(userId), JSONValue::obj({{"org", orgId.description()}}).text());
    } catch (const std::exception&) {
    }
}

} // namespace ostrel::core

// The record rows read from the backend's JSON: each either reads or fails with an error, and
// a row that reads writes its JSON back.

#include "FuzzSupport.h"

#include "OstrelData/AccountRow.h"
#include "OstrelData/AuditRows.h"
#include "OstrelData/ClientOptions.h"
#include "OstrelData/ClientRows.h"
#include "OstrelData/CredentialRows.h"
#include "OstrelData/FavoriteSnippetHistoryRows.h"
#include "OstrelData/OrgRows.h"

using namespace ostrel::data;

namespace {

template <class Row> void tryRow(const JSONValue& json)
{
    try {
        (void)Row::fromJson(json).json().text();
    } catch (const ostrel::Error&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    JSONValue json;
    try {
        json = JSONValue::parse(ostrel::ByteView(data, size));
    } catch (const JSONValue::ParseError&) {
        return 0;
    }
    tryRow<AccountRow>(json);
    tryRow<AuditEntry>(json);
    tryRow<KnownHostRow>(json);
    tryRow<TunnelSpec>(json);
    tryRow<ClientOptions>(json);
    tryRow<Folder>(json);
    tryRow<ClientRow>(json);
    tryRow<CredentialRow>(json);
    tryRow<CredentialKeyRow>(json);
    tryRow<AclEntry>(json);
    tryRow<FavoriteRow>(json);
    tryRow<SnippetRow>(json);
    tryRow<HistoryRow>(json);
    tryRow<Profile>(json);
    tryRow<Org>(json);
    tryRow<OrgMember>(json);
    tryRow<RoleRow>(json);
    tryRow<OrgInvite>(json);
    tryRow<GroupRow>(json);
    tryRow<GroupMember>(json);
    return 0;
}

// The audit search an AI tool asks for (search_audit) or a saved filter holds: any JSON gives a
// query or none, a query that validates runs over a small log within its time budget, and its
// JSON form reads back to a query that writes the same form (a span past the limits is
// clamped on the first write).

#include "FuzzSupport.h"

#include "OstrelAppCore/Audit/AuditFilter.h"
#include "OstrelAppCore/Audit/AuditQuery.h"
#include "OstrelData/JSONValue.h"

using namespace ostrel;
using namespace ostrel::core;

namespace {

const std::vector<data::AuditEntry>& log()
{
    static const std::vector<data::AuditEntry> entries = [] {
        std::vector<data::AuditEntry> out;
        const auto org = *data::Guid::parse("11111111-0000-4000-8000-000000000001");
        const char* events[][3] = {{"session", "session.connect", "db"},
                                   {"ai", "mcp.allow", "run_command"},
                                   {"files", "files.upload", "web"},
                                   {"ai", "mcp.deny", "delete_client"}};
        int64_t seq = 1;
        for (const auto& [kind, event, target] : events) {
            data::AuditEntry entry;
            entry.seq = seq++;
            entry.orgId = org;
            entry.at = *data::Timestamp::parse("2026-12-01T10:00:00Z");
            entry.kind = kind;
            entry.event = event;
            entry.target = std::string(target);
            entry.detail = data::JSONValue::obj({{"command", std::string("ls -la ") + target}});
            out.push_back(entry);
        }
        return out;
    }();
    return entries;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    data::JSONValue json;
    try {
        json = data::JSONValue::parse(ByteView(data, size));
    } catch (const data::JSONValue::ParseError&) {
        return 0;
    }
    const auto query = AuditQuery::fromJson(json);
    if (!query)
        return 0;
    const auto again = AuditQuery::fromJson(query->json());
    if (!again || !(again->json() == query->json()))
        __builtin_trap();
    if (query->validate())
        return 0;
    const AuditFilter filter(*query, *data::Timestamp::parse("2026-12-02T10:00:00Z"), platform::TimeZone::utc(),
                             AuditBudget{std::chrono::milliseconds(20), std::chrono::milliseconds(100)});
    if (!filter.error() && filter.apply(log()).size() > log().size())
        __builtin_trap();
    (void)filter.view(log());
    return 0;
}

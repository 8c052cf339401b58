#include "OstrelData/AuditRows.h"

#include "OstrelData/RowCoding.h"

namespace ostrel::data {

AuditEntry AuditEntry::fromJson(const JSONValue& json)
{
    return detail::readRow<AuditEntry>(json);
}

JSONValue AuditEntry::json() const
{
    return detail::writeRow(*this);
}

bool operator==(const AuditEntry& a, const AuditEntry& b)
{
    return detail::rowsEqual(a, b);
}

KnownHostRow KnownHostRow::fromJson(const JSONValue& json)
{
    return detail::readRow<KnownHostRow>(json);
}

JSONValue KnownHostRow::json() const
{
    return detail::writeRow(*this);
}

bool operator==(const KnownHostRow& a, const KnownHostRow& b)
{
    return detail::rowsEqual(a, b);
}

} // namespace ostrel::data

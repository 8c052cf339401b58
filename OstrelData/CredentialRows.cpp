#include "OstrelData/CredentialRows.h"

#include "OstrelData/RowCoding.h"

namespace ostrel::data {

CredentialRow CredentialRow::fromJson(const JSONValue& json)
{
    return detail::readRow<CredentialRow>(json);
}

JSONValue CredentialRow::json() const
{
    return detail::writeRow(*this);
}

bool operator==(const CredentialRow& a, const CredentialRow& b)
{
    return detail::rowsEqual(a, b);
}

CredentialKeyRow CredentialKeyRow::fromJson(const JSONValue& json)
{
    return detail::readRow<CredentialKeyRow>(json);
}

JSONValue CredentialKeyRow::json() const
{
    return detail::writeRow(*this);
}

bool operator==(const CredentialKeyRow& a, const CredentialKeyRow& b)
{
    return detail::rowsEqual(a, b);
}

AclEntry AclEntry::fromJson(const JSONValue& json)
{
    return detail::readRow<AclEntry>(json);
}

JSONValue AclEntry::json() const
{
    return detail::writeRow(*this);
}

bool operator==(const AclEntry& a, const AclEntry& b)
{
    return detail::rowsEqual(a, b);
}

} // namespace ostrel::data

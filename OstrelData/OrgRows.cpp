#include "OstrelData/OrgRows.h"

#include "OstrelData/RowCoding.h"

namespace ostrel::data {

Profile Profile::fromJson(const JSONValue& json)
{
    return detail::readRow<Profile>(json);
}

JSONValue Profile::json() const
{
    return detail::writeRow(*this);
}

bool operator==(const Profile& a, const Profile& b)
{
    return detail::rowsEqual(a, b);
}

Org Org::fromJson(const JSONValue& json)
{
    return detail::readRow<Org>(json);
}

JSONValue Org::json() const
{
    return detail::writeRow(*this);
}

bool operator==(const Org& a, const Org& b)
{
    return detail::rowsEqual(a, b);
}

OrgMember OrgMember::fromJson(const JSONValue& json)
{
    return detail::readRow<OrgMember>(json);
}

JSONValue OrgMember::json() const
{
    return detail::writeRow(*this);
}

bool operator==(const OrgMember& a, const OrgMember& b)
{
    return detail::rowsEqual(a, b);
}

RoleRow RoleRow::fromJson(const JSONValue& json)
{
    return detail::readRow<RoleRow>(json);
}

JSONValue RoleRow::json() const
{
    return detail::writeRow(*this);
}

bool operator==(const RoleRow& a, const RoleRow& b)
{
    return detail::rowsEqual(a, b);
}

OrgInvite OrgInvite::fromJson(const JSONValue& json)
{
    return detail::readRow<OrgInvite>(json);
}

JSONValue OrgInvite::json() const
{
    return detail::writeRow(*this);
}

bool operator==(const OrgInvite& a, const OrgInvite& b)
{
    return detail::rowsEqual(a, b);
}

PendingInvite PendingInvite::fromJson(const JSONValue& json)
{
    return detail::readRow<PendingInvite>(json);
}

JSONValue PendingInvite::json() const
{
    return detail::writeRow(*this);
}

bool operator==(const PendingInvite& a, const PendingInvite& b)
{
    return detail::rowsEqual(a, b);
}

GroupRow GroupRow::fromJson(const JSONValue& json)
{
    return detail::readRow<GroupRow>(json);
}

JSONValue GroupRow::json() const
{
    return detail::writeRow(*this);
}

bool operator==(const GroupRow& a, const GroupRow& b)
{
    return detail::rowsEqual(a, b);
}

GroupMember GroupMember::fromJson(const JSONValue& json)
{
    return detail::readRow<GroupMember>(json);
}

JSONValue GroupMember::json() const
{
    return detail::writeRow(*this);
}

bool operator==(const GroupMember& a, const GroupMember& b)
{
    return detail::rowsEqual(a, b);
}

} // namespace ostrel::data

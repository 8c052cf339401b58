#include "OstrelData/AccountRow.h"

#include "OstrelData/RowCoding.h"
#include "OstrelData/ServiceCatalog.h"

#include <map>

namespace ostrel::data {

AccountRow AccountRow::fromJson(const JSONValue& json)
{
    return detail::readRow<AccountRow>(json);
}

JSONValue AccountRow::json() const
{
    return detail::writeRow(*this);
}

bool operator==(const AccountRow& a, const AccountRow& b)
{
    return detail::rowsEqual(a, b);
}

std::string AccountRow::defaultHost(std::string_view service)
{
    const std::map<std::string_view, std::string_view> hosts = {
        {"github", "github.com"}, {"gitlab", "gitlab.com"}, {"bitbucket", "bitbucket.org"}};
    const auto found = hosts.find(service);
    return found == hosts.end() ? std::string() : std::string(found->second);
}

std::string AccountRow::serviceName(std::string_view service)
{
    return ServiceCatalog::nameOf(service);
}

} // namespace ostrel::data

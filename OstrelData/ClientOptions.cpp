#include "OstrelData/ClientOptions.h"

#include "OstrelData/RowCoding.h"

#include <algorithm>

namespace ostrel::data {

TunnelSpec TunnelSpec::fromJson(const JSONValue& json)
{
    return detail::readRow<TunnelSpec>(json);
}

JSONValue TunnelSpec::json() const
{
    return detail::writeRow(*this);
}

bool operator==(const TunnelSpec& a, const TunnelSpec& b)
{
    return detail::rowsEqual(a, b);
}

bool ClientOptions::isKnown(std::string_view key)
{
    return std::find(known.begin(), known.end(), key) != known.end();
}

ClientOptions ClientOptions::fromJson(const JSONValue& json)
{
    ClientOptions options = detail::readRow<ClientOptions>(json);
    // Only an exact known key is the options' own; "Auth" is read as auth and also kept.
    for (const auto& member : json.row().members)
        if (!isKnown(member.key))
            options.unknown.set(member.key, member.value);
    return options;
}

JSONValue ClientOptions::json() const
{
    JSONObject object = detail::writeFields(*this);
    for (const auto& member : unknown.members)
        if (!isKnown(member.key))
            object.set(member.key, member.value);
    return JSONValue(std::move(object));
}

bool operator==(const ClientOptions& a, const ClientOptions& b)
{
    return detail::rowsEqual(a, b) && a.unknown == b.unknown;
}

} // namespace ostrel::data

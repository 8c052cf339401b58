#include "OstrelData/FavoriteSnippetHistoryRows.h"

#include "OstrelData/RowCoding.h"

namespace ostrel::data {

FavoriteRow FavoriteRow::fromJson(const JSONValue& json)
{
    return detail::readRow<FavoriteRow>(json);
}

JSONValue FavoriteRow::json() const
{
    return detail::writeRow(*this);
}

bool operator==(const FavoriteRow& a, const FavoriteRow& b)
{
    return detail::rowsEqual(a, b);
}

SnippetRow SnippetRow::fromJson(const JSONValue& json)
{
    return detail::readRow<SnippetRow>(json);
}

JSONValue SnippetRow::json() const
{
    return detail::writeRow(*this);
}

bool operator==(const SnippetRow& a, const SnippetRow& b)
{
    return detail::rowsEqual(a, b);
}

HistoryRow HistoryRow::fromJson(const JSONValue& json)
{
    return detail::readRow<HistoryRow>(json);
}

JSONValue HistoryRow::json() const
{
    return detail::writeRow(*this);
}

bool operator==(const HistoryRow& a, const HistoryRow& b)
{
    return detail::rowsEqual(a, b);
}

} // namespace ostrel::data

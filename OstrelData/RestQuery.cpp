#include "OstrelData/RestQuery.h"

namespace ostrel::data {

RestQuery RestQuery::select(std::string_view columns)
{
    RestQuery query;
    query.add("select=" + std::string(columns));
    return query;
}

RestQuery& RestQuery::add(std::string_view parameter)
{
    if (!m_text.empty())
        m_text += '&';
    m_text += parameter;
    return *this;
}

RestQuery& RestQuery::eq(std::string_view column, std::string_view text)
{
    return add(std::string(column) + "=eq." + value(text));
}

RestQuery& RestQuery::gt(std::string_view column, int64_t number)
{
    return add(std::string(column) + "=gt." + std::to_string(number));
}

RestQuery& RestQuery::gt(std::string_view column, std::string_view text)
{
    return add(std::string(column) + "=gt." + value(text));
}

RestQuery& RestQuery::in(std::string_view column, const std::vector<std::string>& values)
{
    std::string list;
    for (const auto& item : values) {
        if (!list.empty())
            list += ',';
        list += listItem(item);
    }
    return add(std::string(column) + "=in.(" + list + ")");
}

RestQuery& RestQuery::isNull(std::string_view column)
{
    return add(std::string(column) + "=is.null");
}

RestQuery& RestQuery::notNull(std::string_view column)
{
    return add(std::string(column) + "=not.is.null");
}

RestQuery& RestQuery::order(std::string_view ordering)
{
    return add("order=" + std::string(ordering));
}

RestQuery& RestQuery::limit(int64_t count)
{
    return add("limit=" + std::to_string(count));
}

RestQuery& RestQuery::plain(std::string_view parameter)
{
    return add(parameter);
}

std::string RestQuery::value(std::string_view text)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || c == '-' || c == '_' || c == '.' || c == '~';
        if (unreserved) {
            out += char(c);
        } else {
            out += '%';
            out += Hex[c >> 4];
            out += Hex[c & 15];
        }
    }
    return out;
}

std::string RestQuery::listItem(std::string_view text)
{
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return value(quoted);
}

} // namespace ostrel::data

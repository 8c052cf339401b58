#pragma once
// What every record row shares, driven by the row's own `fields(row, visit)` list of keys and
// members in declaration order. The C++ type of a member is its kind: reading takes a member
// only when it has the right variant and otherwise keeps the field's default (absent, empty,
// zero, false, or the stored default a row gives), writing leaves absent optionals out, and
// equality compares texts by canonical equivalence and time stamps by instant.

#include "OstrelData/JSONValue.h"
#include "OstrelPlatform/Unicode.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::data::detail {

inline void readField(const JSONObject& object, std::string_view key, Guid& field)
{
    if (auto value = object.optGuid(key))
        field = *value;
}
inline void readField(const JSONObject& object, std::string_view key, std::optional<Guid>& field)
{
    field = object.optGuid(key);
}
inline void readField(const JSONObject& object, std::string_view key, std::string& field)
{
    if (auto value = object.optStr(key))
        field = std::move(*value);
}
inline void readField(const JSONObject& object, std::string_view key, std::optional<std::string>& field)
{
    field = object.optStr(key);
}
inline void readField(const JSONObject& object, std::string_view key, int64_t& field)
{
    if (auto value = object.optInt(key))
        field = *value;
}
inline void readField(const JSONObject& object, std::string_view key, std::optional<int64_t>& field)
{
    field = object.optInt(key);
}
inline void readField(const JSONObject& object, std::string_view key, bool& field)
{
    field = object.boolean(key, field);
}
inline void readField(const JSONObject& object, std::string_view key, Timestamp& field)
{
    if (auto value = object.optTime(key))
        field = *value;
}
inline void readField(const JSONObject& object, std::string_view key, std::optional<Timestamp>& field)
{
    field = object.optTime(key);
}
inline void readField(const JSONObject& object, std::string_view key, std::vector<std::string>& field)
{
    field = object.strings(key);
}
inline void readField(const JSONObject& object, std::string_view key, JSONValue& field)
{
    const JSONValue* member = object.find(key);
    field = member ? *member : JSONValue();
}
inline void readField(const JSONObject& object, std::string_view key, std::optional<JSONValue>& field)
{
    field = object.raw(key);
}
// A list of records (only a client's tunnels). An element that is not an object is skipped:
// failing the whole read would reset every other option of the client to its default.
template <JSONDecodable T>
void readField(const JSONObject& object, std::string_view key, std::vector<T>& field)
{
    field.clear();
    const JSONValue* member = object.find(key);
    const JSONValue::Array* array = member ? member->arrayValue() : nullptr;
    if (!array)
        return;
    for (const auto& element : *array)
        if (element.objectValue())
            field.push_back(T::fromJson(element));
}

template <class T> bool fieldEqual(const T& a, const T& b)
{
    return a == b;
}
inline bool fieldEqual(const std::string& a, const std::string& b)
{
    return platform::Unicode::canonicallyEqual(a, b);
}
inline bool fieldEqual(const std::optional<std::string>& a, const std::optional<std::string>& b)
{
    return a.has_value() == b.has_value() && (!a || platform::Unicode::canonicallyEqual(*a, *b));
}
inline bool fieldEqual(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!platform::Unicode::canonicallyEqual(a[i], b[i]))
            return false;
    return true;
}

// Each row declares its fields once, in declaration order, for one row or several at a time:
//     template <class Visit, class... Rows> static void fields(Visit&& visit, Rows&... rows)
//     { visit("id", rows.id...); visit("name", rows.name...); }

// A row's fields read from `json` over the row's defaults; anything but an object fails with
// "Expected a JSON object.".
template <class Row> Row readRow(const JSONValue& json)
{
    const JSONObject& object = json.row();
    Row row{};
    Row::fields([&](std::string_view key, auto& field) { readField(object, key, field); }, row);
    return row;
}

template <class Row> JSONObject writeFields(const Row& row)
{
    JSONObject object;
    Row::fields([&](std::string_view key, const auto& field) { object.put(std::string(key), field); }, row);
    return object;
}

template <class Row> JSONValue writeRow(const Row& row)
{
    return JSONValue(writeFields(row));
}

template <class Row> bool rowsEqual(const Row& a, const Row& b)
{
    bool equal = true;
    Row::fields([&](std::string_view, const auto& x, const auto& y) { equal = equal && fieldEqual(x, y); }, a, b);
    return equal;
}

} // namespace ostrel::data::detail

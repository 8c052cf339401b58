#pragma once
// The query text of one request to the REST interface, built from columns and values so that
// no value can change what the query asks: every value is percent-encoded, and an item of an
// "in" list is also put in double quotes with its \ and " escaped, since there the characters
// , ( ) . : and " are the list's own syntax. The value of a plain comparison ("eq.", "gt.")
// is everything after the operator, so it is only percent-encoded. Column names and orderings
// are the caller's own constants, never outside input.
//
// RestQuery::of<Row>() selects the columns of a row type (its fields() list), so a read names
// exactly the columns the application uses.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::data {

class RestQuery {
public:
    RestQuery() = default;

    // "select=<columns>" with the columns as given, comma-separated ("user_id,email").
    static RestQuery select(std::string_view columns);
    template <class Row> static RestQuery of()
    {
        std::string columns;
        Row::fields([&](std::string_view name, auto&&...) {
            if (!columns.empty())
                columns += ',';
            columns += name;
        });
        return select(columns);
    }

    RestQuery& eq(std::string_view column, std::string_view value);
    RestQuery& gt(std::string_view column, int64_t value);
    // A comparison with a text the column's type reads ("expires_at=gt.<time>").
    RestQuery& gt(std::string_view column, std::string_view value);
    RestQuery& in(std::string_view column, const std::vector<std::string>& values);
    RestQuery& isNull(std::string_view column);
    RestQuery& notNull(std::string_view column);
    // "order=<ordering>", for example "created_at.asc".
    RestQuery& order(std::string_view ordering);
    RestQuery& limit(int64_t count);
    // Another parameter whose text is the caller's constant ("on_conflict=pair_id").
    RestQuery& plain(std::string_view parameter);

    const std::string& text() const { return m_text; }
    operator std::string_view() const { return m_text; }

    // Percent-encodes everything but A-Z a-z 0-9 - _ . ~ (for values and path segments).
    static std::string value(std::string_view text);
    // One item of an "in" list: quoted, \ and " escaped, then percent-encoded.
    static std::string listItem(std::string_view text);

private:
    RestQuery& add(std::string_view parameter);

    std::string m_text;
};

} // namespace ostrel::data

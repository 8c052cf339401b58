// Query texts of the REST interface: hostile values stay one value each.

#include "OstrelData/RestQuery.h"

#include "OstrelData/OrgRows.h"

#include <gtest/gtest.h>

using ostrel::data::RestQuery;

TEST(RestQuery, PercentEncodesEveryValueAndQuotesListItems)
{
    EXPECT_EQ(RestQuery::value("http://127.0.0.1:47821/"), "http%3A%2F%2F127.0.0.1%3A47821%2F");
    EXPECT_EQ(RestQuery::value("AZaz09-_.~"), "AZaz09-_.~");
    EXPECT_EQ(RestQuery::value("\xC3\xA9"), "%C3%A9");

    struct Case {
        const char* value;
        const char* eq;     // the parameter of eq("name", value)
        const char* item;   // the value as an item of in("name", {value})
    };
    const Case cases[] = {
        // The separators of parameters and of their names and values.
        {"a&select=*", "name=eq.a%26select%3D%2A", "name=in.(%22a%26select%3D%2A%22)"},
        {"x&user_id=neq.0", "name=eq.x%26user_id%3Dneq.0", "name=in.(%22x%26user_id%3Dneq.0%22)"},
        // The list's own syntax: commas, parentheses, quotes and backslashes inside an item.
        {"a,b", "name=eq.a%2Cb", "name=in.(%22a%2Cb%22)"},
        {"a),or=(id.gt.0", "name=eq.a%29%2Cor%3D%28id.gt.0", "name=in.(%22a%29%2Cor%3D%28id.gt.0%22)"},
        {"say \"hi\"\\", "name=eq.say%20%22hi%22%5C", "name=in.(%22say%20%5C%22hi%5C%22%5C%5C%22)"},
        // A blank, a plus (a blank in a query if left as it is), a colon, a line end, empty.
        {"cat+work @x:y\n", "name=eq.cat%2Bwork%20%40x%3Ay%0A", "name=in.(%22cat%2Bwork%20%40x%3Ay%0A%22)"},
        {"", "name=eq.", "name=in.(%22%22)"},
        // A raw "#" would end the query there (the rest is the address's fragment, never
        // sent), and a raw "%" would have the server decode the value once more.
        {"tag#1", "name=eq.tag%231", "name=in.(%22tag%231%22)"},
        {"100%25", "name=eq.100%2525", "name=in.(%22100%2525%22)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RestQuery().eq("name", c.value).text(), c.eq) << c.value;
        EXPECT_EQ(RestQuery().in("name", {c.value}).text(), c.item) << c.value;
    }
    EXPECT_EQ(RestQuery().in("id", {}).text(), "id=in.()");
    // What follows such a value stays part of the query.
    EXPECT_EQ(RestQuery().eq("email", "a#b").in("role", {"50%"}).eq("org_id", "o").text(),
              "email=eq.a%23b&role=in.(%2250%25%22)&org_id=eq.o");
}

TEST(RestQuery, SelectsTheColumnsOfARowAndJoinsItsParts)
{
    EXPECT_EQ(RestQuery::of<ostrel::data::Org>().text(), "select=id,name,created_by,created_at");
    EXPECT_EQ(RestQuery::select("id")
                  .eq("org_id", "o")
                  .in("user_id", {"a", "b"})
                  .notNull("chosen_at")
                  .isNull("revoked_at")
                  .gt("counter", -3)
                  .order("chosen_at.desc")
                  .limit(50)
                  .text(),
              "select=id&org_id=eq.o&user_id=in.(%22a%22,%22b%22)&chosen_at=not.is.null&revoked_at=is.null"
              "&counter=gt.-3&order=chosen_at.desc&limit=50");
}

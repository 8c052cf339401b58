#include "OstrelAppCore/Snippets/SnippetFill.h"

#include <gtest/gtest.h>

using namespace ostrel::core;
using Blank = SnippetFill::Blank;

TEST(SnippetFill, FindsBlanks)
{
    struct Case { const char* text; std::vector<Blank> blanks; };
    const Case cases[] = {
        {"ssh -l {{user:root}} {{host}}", {{"user", "root"}, {"host", ""}}},
        {"{{ host }}", {{"host", ""}}},
        {"{{host : web-1 }}", {{"host", " web-1 "}}},
        {"{{target:db1:5432}}", {{"target", "db1:5432"}}},
        {"{{1st}} {x} {{}} {{a b}} {{a.b}}", {}},
        {"{{x:{y}}}", {{"x", "{y"}}},
        {"{{dir}} and {{dir:/tmp}}", {{"dir", ""}}},
        {"{{Host}} {{host}}", {{"Host", ""}, {"host", ""}}},
        {"{{\n_n-1\u00e9\t:}}", {{"_n-1\u00e9", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SnippetFill::blanks(c.text), c.blanks);
    }
}

TEST(SnippetFill, FillsEveryOccurrenceWithItsValueOnly)
{
    EXPECT_EQ(SnippetFill::fill("ssh -l {{user:root}} {{host}}", {{"user", "admin"}, {"host", "db1"}}), "ssh -l admin db1");
    EXPECT_EQ(SnippetFill::fill("{{dir}} and {{dir:/tmp}}", {{"dir", "/var"}}), "/var and /var");
    EXPECT_EQ(SnippetFill::fill("cd {{dir:/tmp}}!", {}), "cd !");
    EXPECT_EQ(SnippetFill::fill("{{x:{y}}}", {{"x", "1"}}), "1}");
    EXPECT_EQ(SnippetFill::fill("{{a}}", {{"a", "{{b}}"}, {"b", "no"}}), "{{b}}");
    EXPECT_EQ(SnippetFill::fill("plain {x} text", {{"x", "y"}}), "plain {x} text");

    EXPECT_TRUE(SnippetFill::needsReview(SnippetFill::fill("echo {{a}}", {{"a", "x\nrm -rf ~"}})));
    EXPECT_FALSE(SnippetFill::needsReview("echo x"));
}

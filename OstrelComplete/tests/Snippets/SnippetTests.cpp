#include "OstrelComplete/Snippets/Snippet.h"

#include <gtest/gtest.h>

using namespace ostrel::complete;

TEST(Snippet, TemplateGrammarAndRendering)
{
    struct Case { const char16_t* templateText; std::vector<SnippetVariable> variables; const char16_t* rendered;
                  std::vector<Text> missing; };
    const Case cases[] = {
        {u"sudo systemctl restart {{service}}", {{u"service", std::nullopt}}, u"sudo systemctl restart {{service}}",
         {u"service"}},
        {u"ss -ltnp | grep {{port:8080}}", {{u"port", u"8080"}}, u"ss -ltnp | grep 8080", {}},
        {u"scp {{f}} {{host}}:{{f:a.txt}}", {{u"f", u"a.txt"}, {u"host", std::nullopt}}, u"scp a.txt {{host}}:a.txt",
         {u"host"}},
        {u"echo {{ name : x }} {{ other }}", {{u"name", u" x "}, {u"other", std::nullopt}}, u"echo  x  {{other}}",
         {u"other"}},
        {u"{{1x}} {{-a}} {{a b}} {{}} {{\U0001F600}} {{open", {}, u"{{1x}} {{-a}} {{a b}} {{}} {{\U0001F600}} {{open", {}},
        {u"{{{name}}", {{u"name", std::nullopt}}, u"{{{name}}", {u"name"}},
        {u"\\{{service}} \\x {{v:}}", {{u"v", u""}}, u"{{service}} \\x ", {}},
        {u"a }} b", {}, u"a }} b", {}},
        {u"", {}, u"", {}},
        {u"{{é.ü-1_}}", {{u"é.ü-1_", std::nullopt}}, u"{{é.ü-1_}}", {u"é.ü-1_"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toUtf8(c.templateText));
        const Snippet snippet(u"s", c.templateText);
        EXPECT_EQ(snippet.variables(), c.variables);
        EXPECT_EQ(Snippet::parseVariables(c.templateText), c.variables);
        const auto result = snippet.render();
        EXPECT_EQ(result.text, c.rendered);
        EXPECT_EQ(result.missing, c.missing);
        EXPECT_EQ(result.isComplete(), c.missing.empty());
    }
    const Snippet restart(u"restart", u"systemctl restart {{service}} {{unit:x}}");
    const std::map<Text, Text> values = {{u"service", u""}, {u"UNIT", u"y"}};
    EXPECT_EQ(restart.render(&values), (SnippetRenderResult{u"systemctl restart  x", {}}));
}

TEST(SnippetLibrary, ReplacesFindsAndSuggests)
{
    SnippetLibrary library;
    library.add(std::make_shared<Snippet>(u"Deploy", u"make deploy"));
    library.add(std::make_shared<Snippet>(u"list-ports", u"ss -ltnp"));
    library.add(std::make_shared<Snippet>(u"restart service", u"systemctl restart {{s}}"));
    library.add(std::make_shared<Snippet>(u"zip", u"deploy-zip"));
    library.add(std::make_shared<Snippet>(u"other", u"true", u"deploy things"));
    library.add(std::make_shared<Snippet>(u"deploy", u"make deploy2"));   // replaces "Deploy", goes last
    ASSERT_EQ(library.all().size(), 5u);
    EXPECT_EQ(library.all().back()->templateText, u"make deploy2");
    EXPECT_EQ(library.find(u"DEPLOY")->templateText, u"make deploy2");
    EXPECT_FALSE(library.remove(u"nothing"));

    auto names = [&](const std::optional<Text>& typed, int64_t max) {
        std::vector<Text> out;
        for (const auto& s : library.suggest(typed, max))
            out.push_back(s->name);
        return out;
    };
    EXPECT_EQ(names(std::nullopt, 10), (std::vector<Text>{u"deploy", u"list-ports", u"other", u"restart service", u"zip"}));
    EXPECT_EQ(names(u"  ", 2), (std::vector<Text>{u"deploy", u"list-ports"}));
    EXPECT_TRUE(names(u"", 0).empty());
    EXPECT_TRUE(names(u"de", -1).empty());
    EXPECT_EQ(names(u" de ", 10), (std::vector<Text>{u"deploy", u"zip"}));   // the description does not count
    EXPECT_EQ(names(u"PORT", 10), (std::vector<Text>{u"list-ports"}));
    EXPECT_EQ(names(u"s", 10), (std::vector<Text>{u"restart service", u"list-ports"}));
    EXPECT_TRUE(library.remove(u"ZIP"));
    EXPECT_EQ(library.all().size(), 4u);
}

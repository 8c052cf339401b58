#include "OstrelComplete/Specs/SpecJson.h"
#include "OstrelComplete/Specs/SpecStore.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace ostrel::complete;

namespace {

SpecCommandPtr read(const char* json) { return SpecJson::parse(json); }
SpecOptionPtr firstOption(const char* optionJson)
{
    return read(("{\"options\": [" + std::string(optionJson) + "]}").c_str())->options.at(0);
}

} // namespace

TEST(SpecJson, ReadsLenientlyByTheFormatTables)
{
    EXPECT_EQ(read(R"({"name": ["ls", 3]})")->names, (std::vector<Text>{u"ls", u""}));
    EXPECT_TRUE(read(R"({"name": 3})")->names.empty());
    EXPECT_EQ(read(R"({"name": 3})")->name(), u"");
    EXPECT_EQ(read(R"({"name": "x", "Name": "y"})")->names, (std::vector<Text>{u"x"}));   // keys match exactly
    EXPECT_EQ(read(R"({"description": null})")->description, std::nullopt);

    for (const char* top : {"[1, 2]", "\"git\"", "7", "null"}) {
        SCOPED_TRACE(top);
        const auto spec = read(top);
        EXPECT_TRUE(spec->names.empty());
        EXPECT_TRUE(spec->subcommands.empty() && spec->options.empty() && spec->args.empty());
    }

    const auto flags = read(R"({"hidden": 1, "deprecated": "true", "generator": true, "requiresSubcommand": false,
                               "parserDirectives": {"optionsMustPrecedeArguments": true}})");
    EXPECT_FALSE(flags->hidden);
    EXPECT_FALSE(flags->deprecated);
    EXPECT_TRUE(flags->generator);
    EXPECT_FALSE(flags->requiresSubcommand);
    EXPECT_TRUE(flags->optionsMustPrecedeArguments);
    EXPECT_FALSE(flags->posixNoncompliantFlags);

    // A single object where an array belongs is no entry; a non-object inside an array is one.
    EXPECT_TRUE(read(R"({"args": {"name": "x"}})")->args.empty());
    EXPECT_TRUE(firstOption(R"({"args": {"name": "x"}})")->args.empty());
    const auto entries = read(R"({"subcommands": [1, {"name": "a"}], "options": ["x"], "args": [null]})");
    EXPECT_EQ(entries->subcommands.size(), 2u);
    EXPECT_TRUE(entries->subcommands[0]->names.empty());
    EXPECT_EQ(entries->options.size(), 1u);
    EXPECT_EQ(entries->args.size(), 1u);

    const auto extra = read(R"({"additionalSuggestions": ["a", {"name": ["b", "c"], "insertValue": "b "}, 5]})");
    ASSERT_EQ(extra->additionalSuggestions.size(), 3u);
    EXPECT_EQ(extra->additionalSuggestions[0]->names, (std::vector<Text>{u"a"}));
    EXPECT_EQ(extra->additionalSuggestions[1]->names, (std::vector<Text>{u"b", u"c"}));
    EXPECT_EQ(extra->additionalSuggestions[1]->insertValue, u"b ");
    EXPECT_TRUE(extra->additionalSuggestions[2]->names.empty());
}

TEST(SpecJson, OptionFlagsWithTheirExceptions)
{
    struct Case { const char* json; bool repeatable; bool requiresSeparator; const char16_t* separator; };
    const Case cases[] = {
        {R"({"isRepeatable": 0})", true, false, u"="},
        {R"({"isRepeatable": "yes"})", false, false, u"="},
        {R"({"isRepeatable": false})", false, false, u"="},
        {R"({"separator": ":", "requiresSeparator": true})", false, true, u":"},
        {R"({"separator": "=", "requiresSeparator": ":"})", false, true, u":"},
        {R"({"requiresSeparator": false})", false, false, u"="},
        {R"({"requiresSeparator": 1})", false, false, u"="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto option = firstOption(c.json);
        EXPECT_EQ(option->isRepeatable, c.repeatable);
        EXPECT_EQ(option->requiresSeparator, c.requiresSeparator);
        EXPECT_EQ(option->separator, c.separator);
    }
    EXPECT_EQ(firstOption(R"({"name": ["-v", "--verbose", "--version"]})")->longestName(), u"--verbose");
    EXPECT_EQ(firstOption("{}")->longestName(), u"");
}

TEST(SpecJson, ArgumentsTakeFileAndFolderHintsFromTheirName)
{
    struct Case { const char* json; bool files; bool folders; bool nameFile; bool nameFolder; };
    const Case cases[] = {
        {R"({"name": " File Name "})", false, false, true, false},
        {R"({"name": "DIRNAME"})", false, false, false, true},
        {R"({"name": " File Name ", "template": "folders"})", false, true, false, false},
        {R"({"name": " File Name ", "suggestions": ["a"]})", false, false, false, false},
        {R"({"template": ["filepaths", "folders"]})", true, true, false, false},
        {R"({"name": "files", "template": "history"})", false, false, false, false},
        {R"({"name": ["file"]})", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto arg = read(("{\"args\": [" + std::string(c.json) + "]}").c_str())->args.at(0);
        EXPECT_EQ(arg->wantsFiles, c.files);
        EXPECT_EQ(arg->wantsFolders, c.folders);
        EXPECT_EQ(arg->nameSuggestsFile, c.nameFile);
        EXPECT_EQ(arg->nameSuggestsFolder, c.nameFolder);
    }
}

TEST(SpecCommand, LookupsKeepTheFirstClaimant)
{
    const auto spec = read(R"({"subcommands": [{"name": ["rm", "remove"], "description": "first"},
                                               {"name": "rm", "description": "second"}, {}],
                               "options": [{"name": ["-f", "--force"], "description": "first"},
                                           {"name": "-f", "description": "second", "isPersistent": true}]})");
    ASSERT_TRUE(spec->findSubcommand(u"rm"));
    EXPECT_EQ(spec->findSubcommand(u"rm")->description, u"first");
    EXPECT_EQ(spec->findSubcommand(u"remove")->description, u"first");
    EXPECT_FALSE(spec->findSubcommand(u"RM"));
    EXPECT_EQ(spec->findOption(u"-f")->description, u"first");
    EXPECT_FALSE(spec->findOption(u"-F"));
    ASSERT_EQ(spec->persistentOptions().size(), 1u);
    EXPECT_EQ(spec->persistentOptions()[0]->description, u"second");

    struct Case { const char* name; bool bare; };
    const Case cases[] = {{"x", true}, {"1", true}, {"\u00e9", true}, {"-x", false}, {"xy", false},
                          {"\U0001F600", false}, {"_", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(("{\"options\": [{\"name\": \"" + std::string(c.name) + "\"}]}").c_str())->hasBareShortOptions(),
                  c.bare);
    }
}

TEST(SpecCommand, ResolveAsksTheProviderOnceAndRemembersAMiss)
{
    struct Counting : SpecProvider {
        std::atomic<int> loads{0};
        SpecCommandPtr answer;
        std::vector<Text> names() override { return {}; }
        bool exists(const Text&) override { return false; }
        SpecCommandPtr load(const Text&) override
        {
            ++loads;
            return answer;
        }
    };
    Counting provider;
    const auto spec = read(R"({"name": "kubectl-foo", "loadSpec": "foo"})");
    EXPECT_EQ(spec->resolve(&provider), spec);
    EXPECT_EQ(spec->resolve(&provider), spec);
    EXPECT_EQ(provider.loads, 1);
    EXPECT_EQ(spec->resolve(nullptr), spec);

    provider.answer = read(R"({"name": "foo"})");
    const auto other = read(R"({"name": "bar", "loadSpec": "foo"})");
    EXPECT_EQ(other->resolve(&provider), provider.answer);
    EXPECT_EQ(other->resolve(&provider), provider.answer);
    EXPECT_EQ(provider.loads, 2);
    // A command without loadSpec never asks.
    EXPECT_EQ(provider.answer->resolve(&provider), provider.answer);
    EXPECT_EQ(provider.loads, 2);
}

TEST(SpecJson, NotJsonIsAnError)
{
    EXPECT_THROW(SpecJson::parse("{\"name\": "), ostrel::data::JSONValue::ParseError);
    InMemorySpecProvider provider;
    EXPECT_THROW(provider.addJson("nope"), ostrel::data::JSONValue::ParseError);
    EXPECT_TRUE(provider.names().empty());
}

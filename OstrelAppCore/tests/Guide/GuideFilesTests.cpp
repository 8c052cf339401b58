#include "OstrelAppCore/Guide/GuideCatalog.h"

#include "GuideFixtures.h"
#include "OstrelData/SupabaseConfig.h"
#include "OstrelPlatform/Files.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace ostrel::core;
using namespace ostrel::core::testing;
using ostrel::ai::JSON;
using ostrel::ai::JSONObject;
using ostrel::testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view site = ostrel::data::SupabaseConfig::defaultSite;

void write(const fs::path& path, std::string_view text)
{
    ostrel::platform::Files::writeAtomic(path, text);
}

// The guide's JSON with one member of its first step or first rule replaced.
JSONObject withListItem(JSONObject top, const char* list, const std::function<void(JSONObject&)>& edit)
{
    JSON::Array items = top.find(list)->items();
    JSONObject first = *items.front().objectValue();
    edit(first);
    items.front() = JSON(std::move(first));
    top.set(list, JSON(std::move(items)));
    return top;
}

std::string replaced(std::string text, std::string_view what, std::string_view with)
{
    const size_t at = text.find(what);
    EXPECT_NE(at, std::string::npos);
    return at == std::string::npos ? text : text.replace(at, what.size(), with);
}

std::string parseMessage(const std::string& text)
{
    try {
        GuideCatalog::parse(text);
        return "";
    } catch (const GuideParseError& error) {
        return error.message();
    }
}

} // namespace

TEST(GuideDay, ReadsOnlyRealDaysInTheStrictForm)
{
    const std::vector<std::pair<const char*, std::optional<int64_t>>> cases = {
        {"2028-02-29", 21243}, {"1970-01-01", 0}, {"1969-12-31", -1}, {"2026-01-01", 20454},
        {"2027-02-29", std::nullopt}, {"2026-02-30", std::nullopt}, {"2026-1-05", std::nullopt},
        {"26-01-05", std::nullopt}, {"2026-01-05 ", std::nullopt}, {"2026-13-01", std::nullopt},
        {"2026-00-10", std::nullopt}, {"+026-01-05", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, number] : cases) {
        const auto day = GuideDay::parse(text);
        EXPECT_EQ(day ? std::optional(day->number) : std::nullopt, number) << text;
    }
    EXPECT_EQ(GuideDay::of(2026, 13, 1), *GuideDay::parse("2027-01-01"));
    EXPECT_EQ(GuideDay::of(2026, 3, 0), *GuideDay::parse("2026-02-28"));
    EXPECT_EQ(GuideDay::of(2026, 1, 1).adding(-1), *GuideDay::parse("2025-12-31"));
    EXPECT_LT(GuideDay::of(2026, 1, 1), GuideDay::of(2026, 1, 2));
}

TEST(GuideDay, TodayFollowsTheLocalTimeZone)
{
    const auto moment = std::chrono::sys_days(std::chrono::year(2026) / 3 / 10) + std::chrono::hours(23);
    setenv("TZ", "Pacific/Kiritimati", 1);   // UTC+14: already the next day
    tzset();
    const GuideDay east = GuideDay::of(moment);
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(east, GuideDay::of(2026, 3, 11));
    EXPECT_EQ(GuideDay::of(moment), GuideDay::of(2026, 3, 10));
    unsetenv("TZ");
    tzset();
}

TEST(Guide, StalenessOriginsAndJsonForm)
{
    Guide guide = goodGuide();
    const GuideDay checked = *guide.checked();
    EXPECT_FALSE(guide.isStale(checked.adding(180)));
    EXPECT_TRUE(guide.isStale(checked.adding(181)));
    EXPECT_FALSE(guide.isStale(checked.adding(-30)));
    guide.lastChecked = "soon";
    EXPECT_TRUE(guide.isStale(checked));

    EXPECT_EQ(guide.origins(), (std::vector<std::string>{"https://*.bank.example/*", "https://auth.example/*"}));
    guide.sites.clear();
    EXPECT_TRUE(guide.origins().empty());

    const JSONObject json = goodGuide().json();
    EXPECT_EQ(json.keys(), (std::vector<std::string>{"format", "service", "name", "tokenKind", "sites", "startUrl",
                                                     "helpTopic", "lastChecked", "sources", "notes", "steps", "rules"}));
    EXPECT_EQ(json["steps"][2].objectValue()->keys(), (std::vector<std::string>{"id", "text", "element", "confirmed"}));
    EXPECT_EQ(json["rules"][1].objectValue()->keys(),
              (std::vector<std::string>{"id", "kind", "severity", "message", "element", "notSetValues"}));
    EXPECT_EQ(GuideCatalog::parse(json.json().text()), goodGuide());
}

TEST(GuideReader, DefaultsAndEmptyListsSurviveAReadAndAWrite)
{
    JSONObject top = goodGuide().json();
    top.remove("sources");
    top.set("sites", JSON(nullptr));
    top = withListItem(top, "steps", [](JSONObject& step) { step.remove("confirmed"); });
    top = withListItem(top, "rules", [](JSONObject& rule) { rule.set("values", JSON(JSON::Array{})); });
    JSONObject nullValues = withListItem(top, "rules", [](JSONObject& rule) { rule.set("values", JSON(nullptr)); });

    const Guide read = GuideCatalog::parse(top.json().text());
    EXPECT_TRUE(read.sites.empty());
    EXPECT_TRUE(read.sources.empty());
    EXPECT_TRUE(read.steps[0].confirmed);
    EXPECT_EQ(read.rules[0].values, std::vector<std::string>{});
    const std::string written = read.json().json().text();
    EXPECT_NE(written.find("\"sites\":[]"), std::string::npos);
    EXPECT_NE(written.find("\"sources\":[]"), std::string::npos);
    EXPECT_NE(written.find("\"urlPattern\":\"https://www.bank.example/settings*\",\"element\":{\"role\":\"link\","
                           "\"name\":\"Settings\"},\"confirmed\":true"),
              std::string::npos);
    EXPECT_NE(written.find("\"values\":[]"), std::string::npos);

    const Guide withoutValues = GuideCatalog::parse(nullValues.json().text());
    EXPECT_FALSE(withoutValues.rules[0].values);
    EXPECT_EQ(withoutValues.json().json().text().find("\"values\""), std::string::npos);
}

TEST(GuideReader, RefusesTheFirstFaultWithItsSentence)
{
    const JSONObject good = goodGuide().json();
    const auto top = [&](const std::function<void(JSONObject&)>& edit) {
        JSONObject copy = good;
        edit(copy);
        return copy.json().text();
    };
    const auto step = [&](const std::function<void(JSONObject&)>& edit) {
        return withListItem(good, "steps", edit).json().text();
    };
    const auto rule = [&](const std::function<void(JSONObject&)>& edit) {
        return withListItem(good, "rules", edit).json().text();
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "The guide is not a JSON object."},
        {"[]", "The guide is not a JSON object."},
        {"{\"format\": 1,", "The guide is not a JSON object."},
        {top([](JSONObject& o) { o.remove("notes"); }), "the guide needs \"notes\"."},
        {top([](JSONObject& o) { o.set("notes", JSON(nullptr)); }), "the guide needs \"notes\"."},
        {top([](JSONObject& o) { o.remove("notes"); o.set("extra", JSON(1)); }),
         "the guide has a field it should not have (\"extra\")."},
        {replaced(top([](JSONObject&) {}), "\"format\":1,", "\"format\":1.0,"),
         "the guide needs \"format\" as a whole number."},
        {top([](JSONObject& o) { o.set("format", JSON("1")); }), "the guide needs \"format\" as a whole number."},
        {top([](JSONObject& o) { o.set("format", JSON(2)); }), ""},
        {top([](JSONObject& o) { o.set("name", JSON(5)); }), "the guide: \"name\" must be text."},
        {top([](JSONObject& o) { o.set("sites", JSON("x")); }), "the guide: \"sites\" must be a list."},
        {top([](JSONObject& o) { o.set("sites", JSON::array({JSON(1)})); }), "the guide: \"sites\" must be a list of text."},
        {top([](JSONObject& o) { o.set("steps", JSON("x")); }), "the guide: \"steps\" must be a list."},
        {top([](JSONObject& o) { o.set("rules", JSON::array({JSON(1)})); }), "the guide: an item of \"rules\" is not an object."},
        {step([](JSONObject& s) { s.set("id", JSON(7)); }), "a step: \"id\" must be text."},
        {step([](JSONObject& s) { s.remove("id"); }), "a step needs \"id\"."},
        {step([](JSONObject& s) { s.set("url", JSON("x")); s.remove("id"); }),
         "a step has a field it should not have (\"url\")."},
        {step([](JSONObject& s) { s.set("confirmed", JSON("yes")); }),
         "step open-settings: \"confirmed\" must be true or false."},
        {step([](JSONObject& s) { s.set("text", JSON(nullptr)); }), "step open-settings needs \"text\"."},
        {step([](JSONObject& s) { s.set("urlPattern", JSON(3)); }), "step open-settings: \"urlPattern\" must be text."},
        {step([](JSONObject& s) { s.set("element", JSON("x")); }), "step open-settings: \"element\" must be an object."},
        {step([](JSONObject& s) { s.set("element", JSON{{"role", JSON("link")}}); }),
         "step open-settings element needs \"name\"."},
        {step([](JSONObject& s) { s.set("element", JSON{{"role", JSON("a")}, {"name", JSON("b")}, {"css", JSON("c")}}); }),
         "step open-settings element has a field it should not have (\"css\")."},
        {rule([](JSONObject& r) { r.remove("kind"); }), "rule scopes needs \"kind\"."},
        {rule([](JSONObject& r) { r.set("values", JSON("x")); }), "rule scopes: \"values\" must be a list."},
        {rule([](JSONObject& r) { r.set("notSetValues", JSON::array({JSON(true)})); }),
         "rule scopes: \"notSetValues\" must be a list of text."},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(parseMessage(text), message) << text;
}

TEST(GuideCatalog, LoadsEveryGuideFileInNameOrder)
{
    TempDir folder;
    std::string github = goodGuide().json().json().text();
    const auto named = [&](const char* name) {
        JSONObject o = goodGuide().json();
        o.set("service", JSON("github"));
        o.set("name", JSON(name));
        return o.json().text();
    };
    write(folder / "b.json", named("B"));
    write(folder / "a.json", named("A"));
    write(folder / "guide.JSON", github);
    write(folder / "readme.md", github);
    write(folder / "broken.json", "[]");
    write(folder / "bank.json", withListItem(goodGuide().json(), "steps", [](JSONObject& s) {
        s.set("confirmed", JSON("yes"));
    }).json().text());
    write(folder / "latin1.json", "{\"name\": \"caf\xe9\"}");
    fs::create_directory(folder / "folder.json");

    const GuideCatalog catalog = GuideCatalog::load(folder.path());
    ASSERT_EQ(catalog.guides().size(), 2u);
    EXPECT_EQ(catalog.find("github")->name, "A");
    EXPECT_FALSE(catalog.find(std::nullopt));
    EXPECT_FALSE(catalog.has(std::nullopt));
    EXPECT_FALSE(catalog.has("GitHub"));
    EXPECT_EQ(catalog.errors(), (std::vector<std::string>{
                                    "bank.json: step open-settings: \"confirmed\" must be true or false.",
                                    "broken.json: The guide is not a JSON object.",
                                    "folder.json: the file could not be read (Is a directory).",
                                    "latin1.json: the file is not UTF-8 text.",
                                }));

    const GuideCatalog missing = GuideCatalog::load(folder / "nowhere");
    EXPECT_TRUE(missing.guides().empty());
    EXPECT_TRUE(missing.errors().empty());
}

TEST(GuideCatalog, FindsTheGuideFolder)
{
    TempDir tree;
    fs::create_directories(tree / "resources/guides");
    fs::create_directories(tree / "a/b/c/d/e/f/g/h");
    fs::create_directories(tree / "installed/guides");
    EXPECT_EQ(GuideCatalog::folder(tree / "installed", {tree / "a/b"}), tree / "installed/guides");
    EXPECT_EQ(GuideCatalog::folder(tree / "a", {tree / "a/b/c/d/e/f/g"}), tree / "resources/guides");
    EXPECT_FALSE(GuideCatalog::folder(std::nullopt, {tree / "a/b/c/d/e/f/g/h"}));
}

TEST(GuideCatalog, ShipsTheResourceFolderReadOnceForEveryThread)
{
    std::shared_ptr<const GuideCatalog> seen[4];
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&slot] { slot = GuideCatalog::shipped(); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& catalog : seen)
        EXPECT_EQ(catalog, seen[0]);
    EXPECT_EQ(seen[0]->errors(), std::vector<std::string>{});
    EXPECT_EQ(seen[0]->allProblems(GuideDay::today(), site), std::vector<std::string>{});
}

TEST(GuideCatalog, ConsentTextNamesEachHostOnce)
{
    Guide guide = goodGuide();
    const auto hosts = [&](std::vector<std::string> sites) {
        guide.sites = std::move(sites);
        const std::string text = GuideCatalog::warning(guide);
        return text.substr(0, text.find(". To guide you"));
    };
    EXPECT_EQ(hosts({}), "Ostrel wants to read ");
    EXPECT_EQ(hosts({"*.a.example", "a.example", "b.example"}), "Ostrel wants to read a.example and b.example");
    EXPECT_EQ(hosts({"a.example", "b.example", "c.example"}), "Ostrel wants to read a.example, b.example and c.example");
    EXPECT_EQ(GuideCatalog::warning(guide), "Ostrel wants to read a.example, b.example and c.example. To guide you to the "
                                            "token page and check your settings. It never reads, copies or sends the "
                                            "token. Access ends when the guide finishes.");
}

TEST(GuideValidation, OneLinePerFaultInTheTablesOrder)
{
    CatalogTable table;
    const GuideDay today = GuideDay::of(2026, 6, 10);
    EXPECT_EQ(GuideCatalog::problems(goodGuide(), today, site), std::vector<std::string>{});

    using Edit = std::function<void(Guide&)>;
    const std::vector<std::pair<Edit, std::vector<std::string>>> cases = {
        {[](Guide& g) { g.format = 2; }, {"bank: format must be 1"}},
        {[](Guide& g) { g.service = "nosuch"; }, {"nosuch: the service id is not one of Ostrel's account types"}},
        {[](Guide& g) { g.service = ""; }, {": the service id is not one of Ostrel's account types"}},
        {[](Guide& g) { g.service = "github"; }, {}},
        {[](Guide& g) { g.name = " \t"; g.tokenKind = ""; }, {"bank: it needs a display name", "bank: it needs a token kind"}},
        {[](Guide& g) { g.sites = {"*.bank.example", "Auth.example", "*.bank.example"}; },
         {"bank: the site \"Auth.example\" is not a plain host name (or *.host)", "bank: a site is listed twice"}},
        {[](Guide& g) { g.sites.clear(); },
         {"bank: it needs at least one site", "bank: the start address is not on one of the guide's own sites",
          "bank: step open-settings: the page pattern is not an https pattern on the guide's own sites",
          "bank: step open-tokens: the page pattern is not an https pattern on the guide's own sites"}},
        {[](Guide& g) { g.startUrl = "https://user@www.bank.example/"; }, {"bank: the start address must be an https address"}},
        {[](Guide& g) { g.startUrl = "http://www.bank.example/"; }, {"bank: the start address must be an https address"}},
        {[](Guide& g) { g.startUrl = "https://www.bank.example/a b"; }, {"bank: the start address must be an https address"}},
        {[](Guide& g) { g.startUrl = "https://WWW.BANK.EXAMPLE/x?"; }, {}},
        {[](Guide& g) { g.startUrl = "https://bank.example/"; }, {}},
        {[](Guide& g) { g.startUrl = "https://evilbank.example/"; },
         {"bank: the start address is not on one of the guide's own sites"}},
        {[](Guide& g) { g.startUrl = "https://auth.example/?next=1"; }, {"bank: the start address must not carry a query"}},
        {[](Guide& g) { g.helpTopic = "https://ostrel.invalid/docs/bank"; },
         {"bank: the help topic must be an https address of Ostrel's online help (beginning https://ostrel.invalid/help)"}},
        {[](Guide& g) { g.helpTopic = "https://docs.bank.example/help"; },
         {"bank: the help topic must be an https address of Ostrel's online help (beginning https://ostrel.invalid/help)"}},
        {[](Guide& g) { g.lastChecked = "2026-13-01"; }, {"bank: lastChecked must be a date like 2026-11-22"}},
        {[](Guide& g) { g.lastChecked = "2025-12-31"; },
         {"bank: lastChecked is outside the sane range (not before 2026, not in the future)"}},
        {[](Guide& g) { g.lastChecked = "2026-06-12"; },
         {"bank: lastChecked is outside the sane range (not before 2026, not in the future)"}},
        {[](Guide& g) { g.lastChecked = "2026-06-11"; }, {}},
        {[](Guide& g) { g.sources.clear(); },
         {"bank: it needs at least one source (the provider's own page it was checked against)"}},
        {[](Guide& g) { g.sources = {"http://docs.bank.example/", "https://ok.example/", "https://"}; },
         {"bank: a source must be an https address", "bank: a source must be an https address"}},
        {[](Guide& g) { g.steps[1].confirmed = false; g.steps[2].confirmed = false; },
         {"bank: it has a step that is not confirmed, and its notes do not say so (write NOT confirmed and what)"}},
        {[](Guide& g) { g.steps[1].confirmed = false; g.notes = "Step two is NOT confirmed."; }, {}},
        {[](Guide& g) { g.steps.clear(); },
         {"bank: it needs at least three steps", "bank: rule scopes: it names the step \"make-token\", which does not exist"}},
        {[](Guide& g) { for (auto& s : g.steps) s.id = "same"; },
         {"bank: the step id \"same\" is used twice", "bank: the step id \"same\" is used twice",
          "bank: rule scopes: it names the step \"make-token\", which does not exist"}},
        {[](Guide& g) { g.steps[2].id = "Make_Token"; g.rules[0].step = "Make_Token"; },
         {"bank: the step id \"Make_Token\" is not lowercase letters, digits and dashes"}},
        {[](Guide& g) { g.steps[1].text = std::string(401, 'x'); g.steps[2].text = " "; },
         {"bank: step open-tokens: the text is empty or over 400 characters",
          "bank: step make-token: the text is empty or over 400 characters"}},
        {[](Guide& g) { g.steps[1].urlPattern = "https://app.bank.example/tokens"; },
         {"bank: step open-tokens: the page pattern is not an https pattern on the guide's own sites"}},
        {[](Guide& g) { g.steps[2].element = GuideElement{"", std::string(101, 'n'), {}}; },
         {"bank: step make-token: the element needs a role", "bank: step make-token: the element needs a name"}},
        {[](Guide& g) { g.steps[0].urlPattern.reset(); }, {"bank: the first step must name the page it starts on"}},
        {[](Guide& g) { g.rules.clear(); }, {"bank: it needs at least one rule"}},
        {[](Guide& g) { g.rules[1].id = "scopes"; },
         {"bank: the rule id \"scopes\" is used twice"}},
        {[](Guide& g) { g.rules[0].id = "a--b"; }, {"bank: the rule id \"a--b\" is not lowercase letters, digits and dashes"}},
        {[](Guide& g) { g.rules[0].kind = "other"; g.rules[0].severity = "fatal"; g.rules[0].message = ""; },
         {"bank: rule scopes: unknown kind \"other\"", "bank: rule scopes: severity must be error, warn or info",
          "bank: rule scopes: the message is empty or over 300 characters"}},
        {[](Guide& g) { g.rules[0].element.reset(); g.rules[0].values = std::vector<std::string>{}; },
         {"bank: rule scopes: it needs an element to read", "bank: rule scopes: kind scopesInclude needs values"}},
        {[](Guide& g) { g.rules[0].element->role = ""; g.rules[0].values.reset(); },
         {"bank: rule scopes: the element needs a role", "bank: rule scopes: kind scopesInclude needs values"}},
        {[](Guide& g) { g.rules[1].values = std::vector<std::string>{}; },
         {"bank: rule expiry: a fieldSet rule takes notSetValues, not values"}},
        {[](Guide& g) { g.rules[0].notSetValues = std::vector<std::string>{}; },
         {"bank: rule scopes: only a fieldSet rule takes notSetValues"}},
        {[](Guide& g) { g.rules[0].values = {{"-x", "ok"}}; g.rules[1].notSetValues = {{""}}; },
         {"bank: rule scopes: the value \"-x\" is not a plain name", "bank: rule expiry: the value \"\" is not a plain name"}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        Guide guide = goodGuide();
        cases[i].first(guide);
        EXPECT_EQ(GuideCatalog::problems(guide, today, site), cases[i].second) << "case " << i;
    }

    GuideCatalog both({goodGuide(), [] { Guide g = goodGuide(); g.format = 3; g.service = "x"; return g; }()});
    EXPECT_EQ(both.allProblems(today, site), (std::vector<std::string>{"x: format must be 1",
                                                                       "x: the service id is not one of Ostrel's account types"}));
}

TEST(GuideValidation, HostsPatternsAndReportNames)
{
    const std::vector<std::string> sites = {"*.bank.example", "auth.example"};
    const std::vector<std::tuple<std::string, bool>> patterns = {
        {"https://www.bank.example/x", true},
        {"https://bank.example/x", true},
        {"https://*.bank.example/*", true},
        {"https://*auth.example", true},
        {"https://AUTH.example/", true},
        {"https://app.bank.example/", false},
        {"http://auth.example/", false},
        {"https://a@auth.example/", false},
        {"https://auth.example:443/", false},
        {"https:///x", false},
        {"https://*/x", false},
        {"https://auth.example/" + std::string(179, 'p'), true},
        {"https://auth.example/" + std::string(180, 'p'), false},
    };
    for (const auto& [pattern, ok] : patterns)
        EXPECT_EQ(GuideCatalog::patternOk(pattern, sites), ok) << pattern;

    EXPECT_TRUE(GuideCatalog::hostMatchesSite("WWW.Bank.example", "*.bank.example"));
    EXPECT_TRUE(GuideCatalog::hostMatchesSite("bank.example", "*.bank.example"));
    EXPECT_FALSE(GuideCatalog::hostMatchesSite("evilbank.example", "*.bank.example"));
    EXPECT_TRUE(GuideCatalog::hostMatchesSite("auth.example", "Auth.Example"));

    for (const std::string& name : std::vector<std::string>{"Repo (read)", "a", "read:org", std::string(64, 'x')})
        EXPECT_TRUE(GuideCatalog::isReportName(name)) << name;
    for (const std::string& name : std::vector<std::string>{"-x", "", std::string(65, 'x'), "a\nb", "a;b"})
        EXPECT_FALSE(GuideCatalog::isReportName(name)) << name;
}

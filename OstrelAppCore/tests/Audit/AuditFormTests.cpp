#include "OstrelAppCore/Audit/AuditForm.h"
#include "OstrelAppCore/Audit/AuditSavedFilters.h"

#include "WorkspaceFixture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ostrel;
using namespace ostrel::core;

namespace {

AuditForm formWith(const std::function<void(AuditForm&)>& change)
{
    AuditForm form;
    change(form);
    return form;
}

AuditDay day(const char* text)
{
    return *AuditDay::parse(text);
}

} // namespace

TEST(AuditForm, ToQuery)
{
    const AuditDay today = day("2026-11-16");
    EXPECT_EQ(AuditForm().query(today), AuditQuery());
    EXPECT_EQ(AuditForm().moreCount(), 0);
    EXPECT_EQ(AuditForm().problem(), std::nullopt);
    EXPECT_EQ(AuditForm().timePreset(), std::nullopt);

    using Check = std::function<void(const AuditQuery&)>;
    struct Case { const char* name; AuditForm form; AuditDay today; Check check; };
    const Case cases[] = {
        {"search trimmed", formWith([](auto& f) { f.search = "  deploy  "; }), today,
         [](const auto& q) { EXPECT_EQ(q.text, "deploy"); }},
        {"blank texts are absent", formWith([](auto& f) { f.search = "  "; f.client = ""; f.device = " \n"; }), today,
         [](const auto& q) { EXPECT_EQ(q, AuditQuery()); }},
        {"pickers trimmed", formWith([](auto& f) { f.client = " web "; f.account = " ann "; f.connection = "ssh\n"; }), today,
         [](const auto& q) { EXPECT_EQ(q.client, "web"); EXPECT_EQ(q.account, "ann"); EXPECT_EQ(q.connection, "ssh"); }},
        {"7d", formWith([](auto& f) { f.period = "7d"; }), today,
         [](const auto& q) { EXPECT_EQ(q.within, 604800.0); EXPECT_FALSE(q.dateFrom || q.dateTo); }},
        {"today", formWith([](auto& f) { f.period = "today"; }), today, [](const auto& q) {
             EXPECT_EQ(q.dateFrom, day("2026-11-16")); EXPECT_EQ(q.dateTo, day("2026-11-16")); EXPECT_FALSE(q.within); }},
        {"this month", formWith([](auto& f) { f.period = "thismonth"; }), day("2026-02-10"), [](const auto& q) {
             EXPECT_EQ(q.dateFrom, day("2026-02-01")); EXPECT_EQ(q.dateTo, day("2026-02-28")); }},
        {"last month", formWith([](auto& f) { f.period = "lastmonth"; }), day("2026-01-15"), [](const auto& q) {
             EXPECT_EQ(q.dateFrom, day("2025-12-01")); EXPECT_EQ(q.dateTo, day("2025-12-31")); }},
        {"yesterday", formWith([](auto& f) { f.period = "yesterday"; }), day("2026-03-01"), [](const auto& q) {
             EXPECT_EQ(q.dateFrom, day("2026-02-28")); EXPECT_EQ(q.dateTo, day("2026-02-28")); }},
        {"a typed first day overrides the period's", formWith([](auto& f) { f.period = "today"; f.dateFrom = "2026-11-01"; }),
         today, [](const auto& q) { EXPECT_EQ(q.dateFrom, day("2026-11-01")); EXPECT_EQ(q.dateTo, day("2026-11-16")); }},
        {"a malformed last day keeps the period's", formWith([](auto& f) { f.period = "today"; f.dateTo = "2026-13-01"; }),
         today, [](const auto& q) { EXPECT_EQ(q.dateTo, day("2026-11-16")); }},
        {"Today is no day word", formWith([](auto& f) { f.period = "Today"; }), today,
         [](const auto& q) { EXPECT_EQ(q, AuditQuery()); }},
        {"times", formWith([](auto& f) { f.timeFrom = "8:00"; f.timeTo = "25:00"; }), today,
         [](const auto& q) { EXPECT_EQ(q.timeFrom, AuditTime(8, 0)); EXPECT_FALSE(q.timeTo); }},
        {"copied fields", formWith([](auto& f) {
             f.mode = AuditTextMode::Regex; f.source = AuditSource::Assistant; f.result = AuditResultKind::Denied;
             f.aiOnly = f.deniedOrFailedOnly = f.outsideTimes = f.oldest = true; f.seqFrom = 3; f.seqTo = 4;
             f.group = AuditGroupBy::Day; }), today, [](const auto& q) {
             EXPECT_EQ(q.textMode, AuditTextMode::Regex); EXPECT_EQ(q.source, AuditSource::Assistant);
             EXPECT_EQ(q.result, AuditResultKind::Denied); EXPECT_TRUE(q.aiOnly && q.deniedOrFailedOnly && q.outsideTimes && q.oldest);
             EXPECT_EQ(q.seqFrom, 3); EXPECT_EQ(q.seqTo, 4); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(c.form.query(c.today));
    }
}

TEST(AuditForm, FromQueryAndRoundTrip)
{
    AuditQuery query;
    query.within = 5400;
    EXPECT_EQ(AuditForm(query, AuditGroupBy::None).period, std::nullopt);
    query.within = 3600;
    query.actor = data::Guid::random();
    query.dateFrom = day("2026-11-01");
    query.timeTo = AuditTime(6, 0);
    query.text = "x";
    const AuditForm form(query, AuditGroupBy::Tool);
    EXPECT_EQ(form.period, "1h");
    EXPECT_EQ(form.dateFrom, "2026-11-01");
    EXPECT_EQ(form.timeTo, "06:00");
    EXPECT_EQ(form.group, AuditGroupBy::Tool);
    AuditQuery back = form.query(day("2026-11-16"));
    EXPECT_FALSE(back.actor);
    back.actor = query.actor;
    EXPECT_EQ(back, query);
    EXPECT_EQ(AuditForm(back, AuditGroupBy::Tool), form);

    // A day period comes back as two typed days.
    const AuditForm today = formWith([](auto& f) { f.period = "today"; });
    const AuditForm again(today.query(day("2026-11-16")), AuditGroupBy::None);
    EXPECT_EQ(again.period, std::nullopt);
    EXPECT_EQ(again.dateFrom, "2026-11-16");
    EXPECT_EQ(again.dateTo, "2026-11-16");

    EXPECT_EQ(formWith([](auto& f) { f.group = AuditGroupBy::Day; f.search = "x"; }).cleared(),
              formWith([](auto& f) { f.group = AuditGroupBy::Day; }));
}

TEST(AuditForm, ProblemsPresetsAndCounts)
{
    struct Problem { AuditForm form; std::optional<std::string> text; };
    const Problem problems[] = {
        {formWith([](auto& f) { f.timeFrom = "25:00"; f.dateTo = "x"; }), "The first time should look like 22:30."},
        {formWith([](auto& f) { f.timeTo = "6"; }), "The second time should look like 06:00."},
        {formWith([](auto& f) { f.dateFrom = "2026-1-1"; }), "The first date should look like 2026-11-16."},
        {formWith([](auto& f) { f.dateTo = "2026-13-01"; }), "The second date should look like 2026-11-16."},
        {formWith([](auto& f) { f.timeFrom = "8:00"; f.timeTo = " \n"; }), std::nullopt},
        // Untrimmed text is read as typed: a trailing line break does not read.
        {formWith([](auto& f) { f.timeFrom = "08:00\n"; }), "The first time should look like 22:30."},
    };
    for (const auto& p : problems)
        EXPECT_EQ(p.form.problem(), p.text);

    struct Preset { const char* from; const char* to; bool outside; std::optional<std::string> word; };
    const Preset presets[] = {
        {"08:00", "18:00", false, "work"}, {" 08:00", "18:00 ", true, "outside"}, {"22:00", "06:00", false, "night"},
        {"22:00", "", false, "custom"},   {"07:00", "18:00", true, "custom"},     {"", "", false, std::nullopt},
        {"", "", true, "custom"},
    };
    for (const auto& p : presets) {
        SCOPED_TRACE(std::string(p.from) + "-" + p.to);
        EXPECT_EQ(formWith([&](auto& f) { f.timeFrom = p.from; f.timeTo = p.to; f.outsideTimes = p.outside; }).timePreset(), p.word);
    }
    AuditForm form = formWith([](auto& f) { f.timeFrom = "07:00"; f.timeTo = "09:00"; f.outsideTimes = true; });
    form.setTimePreset("custom");
    EXPECT_EQ(form.timeFrom, "07:00");
    EXPECT_TRUE(form.outsideTimes);
    form.setTimePreset("evening");
    EXPECT_EQ(form.timeFrom, "");
    EXPECT_EQ(form.timeTo, "");
    EXPECT_FALSE(form.outsideTimes);
    form.setTimePreset("outside");
    EXPECT_EQ(form.timePreset(), "outside");
    form.setTimePreset("night");
    EXPECT_EQ(form.timeFrom, "22:00");
    EXPECT_FALSE(form.outsideTimes);

    EXPECT_EQ(formWith([](auto& f) { f.result = AuditResultKind::Denied; f.dateTo = "x"; f.search = "y"; }).moreCount(), 2);
    EXPECT_EQ(formWith([](auto& f) {
                  f.tool = "t"; f.account = "a"; f.event = "e"; f.kind = "k"; f.result = AuditResultKind::Failed;
                  f.connection = "ssh"; f.device = "d"; f.dateFrom = "x"; f.timeTo = "y"; f.client = "c";
                  f.aiOnly = true; f.period = "1h"; f.seqFrom = 1; })
                  .moreCount(),
              9);
}

TEST(AuditForm, OptionsAndStatus)
{
    using Rows = AuditForm::Options<std::optional<std::string>>;
    EXPECT_EQ(AuditForm::options("Any client", {"b", "a"}, "C"),
              (Rows{{"Any client", std::nullopt}, {"C", "C"}, {"b", "b"}, {"a", "a"}}));
    EXPECT_EQ(AuditForm::options("Any client", {"b", "a"}, "A"), (Rows{{"Any client", std::nullopt}, {"b", "b"}, {"a", "a"}}));
    EXPECT_EQ(AuditForm::options("Any", {"b"}, ""), (Rows{{"Any", std::nullopt}, {"b", "b"}}));
    EXPECT_EQ(AuditForm::options("Any", {}, std::nullopt), (Rows{{"Any", std::nullopt}}));

    EXPECT_EQ(AuditForm::status(25, 1200, 20, 1), "25 of 1200 shown (the first 20 listed) \u00B7 1 filter on.");
    EXPECT_EQ(AuditForm::status(5, 5, 5, 0), "5 of 5 shown.");
    EXPECT_EQ(AuditForm::status(0, 40, 0, 3), "0 of 40 shown \u00B7 3 filters on.");

    // The lists the pickers show stand for the values the engine reads.
    for (const auto& [label, value] : AuditForm::results())
        EXPECT_EQ(core::label(value), label);
    for (const auto& [label, value] : AuditForm::sources())
        EXPECT_EQ(core::label(value), label);
    for (const auto& [code, seconds] : AuditForm::recentCodes())
        EXPECT_EQ(AuditPeriods::parse(std::string_view(code)), seconds) << code;
    for (const auto& [label, code] : AuditForm::periods()) {
        if (code && AuditPeriods::parse(std::string_view(*code))) {
            EXPECT_TRUE(std::any_of(AuditPeriods::recent().begin(), AuditPeriods::recent().end(),
                                    [&](const auto& r) { return r.name == label; })) << label;
        }
    }
}

TEST(AuditSavedFilters, PureSavingAndDeleting)
{
    using namespace AuditSavedFilters;
    AuditQuery night;
    night.aiOnly = true;
    night.timeFrom = AuditTime(22, 0);
    AuditQuery denied;
    denied.result = AuditResultKind::Denied;

    const std::string one = saving(std::nullopt, "Night AI", night);
    EXPECT_EQ(one, R"({"Night AI":{"AiOnly":true,"TimeFrom":"22:00:00"}})");
    const std::string two = saving(one, "Refused", denied);
    EXPECT_EQ(saving(two, "  Night AI \n", denied), R"({"Night AI":{"Result":"Denied"},"Refused":{"Result":"Denied"}})");
    EXPECT_EQ(names(saving(two, "night ai", denied)).size(), 3u);   // letter case makes another name
    EXPECT_EQ(deleting(two, "Night AI "), two);
    EXPECT_EQ(deleting(two, "Night AI"), R"({"Refused":{"Result":"Denied"}})");
    EXPECT_EQ(deleting(one, "Night AI"), std::nullopt);

    for (const char* broken : {"[1,2]", "{not json", "\"text\"", ""}) {
        SCOPED_TRACE(broken);
        EXPECT_TRUE(names(std::string(broken)).empty());
        EXPECT_EQ(saving(std::string(broken), "Refused", denied), R"({"Refused":{"Result":"Denied"}})");
    }
    // A member that no longer reads is hidden but carried over.
    const std::string odd = R"({"Old":{"Source":"Nobody"},"Refused":{"Result":"Denied"}})";
    EXPECT_EQ(names(odd), std::vector<std::string>{"Refused"});
    EXPECT_EQ(saving(odd, "Night AI", night),
              R"({"Old":{"Source":"Nobody"},"Refused":{"Result":"Denied"},"Night AI":{"AiOnly":true,"TimeFrom":"22:00:00"}})");
    EXPECT_EQ(load(odd).at("Refused"), denied);

    EXPECT_EQ(names(std::string(R"({"beta":{},"Alpha":{},"gamma":{}})")),
              (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    EXPECT_EQ(fromJson(toJson(night)), night);
    EXPECT_EQ(fromJson("{oops"), std::nullopt);
}

TEST(AuditSavedFilters, KeptInTheVault)
{
    using namespace AuditSavedFilters;
    core::testing::VaultHome home;
    Workspace& ws = *home.ws;
    EXPECT_TRUE(names(ws).empty());
    AuditQuery night;
    night.aiOnly = true;
    night.timeFrom = AuditTime(22, 0);
    save(ws, "Night AI", night);
    AuditQuery refused;
    refused.result = AuditResultKind::Denied;
    save(ws, " Refused ", refused);
    const int notified = home.notified;
    remove(ws, "Refused ");   // not stored under that name: nothing is written
    EXPECT_EQ(home.notified, notified);

    // Another opening of the vault file reads them back.
    const auto file = home.flushedAndReopened();
    EXPECT_EQ(file->settings.at(std::string(key)),
              R"({"Night AI":{"AiOnly":true,"TimeFrom":"22:00:00"},"Refused":{"Result":"Denied"}})");
    EXPECT_EQ(load(std::optional<std::string>(file->settings.at(std::string(key)))).at("Night AI"), night);
    EXPECT_EQ(names(ws), (std::vector<std::string>{"Night AI", "Refused"}));

    remove(ws, "Night AI");
    remove(ws, "Refused");
    EXPECT_EQ(ws.setting(key), std::nullopt);
    EXPECT_FALSE(home.flushedAndReopened()->settings.contains(std::string(key)));

    // A broken stored value is replaced by the next save.
    ws.setSetting(key, "[\"broken\"]");
    EXPECT_TRUE(names(ws).empty());
    save(ws, "Refused", refused);
    EXPECT_EQ(ws.setting(key), R"({"Refused":{"Result":"Denied"}})");
}

TEST(AuditSavedFilters, WithTheVaultClosed)
{
    core::testing::VaultHome home(std::nullopt, "owner", false);
    EXPECT_THROW(AuditSavedFilters::save(*home.ws, "Night AI", AuditQuery()), Workspace::VaultNotOpen);
    EXPECT_TRUE(AuditSavedFilters::names(*home.ws).empty());
    EXPECT_NO_THROW(AuditSavedFilters::remove(*home.ws, "Night AI"));
}

#include "OstrelAI/Usage/Pricing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

using namespace ostrel::ai;

namespace {

using Clock = std::chrono::system_clock;

ProviderEntry priced(std::string kind, std::optional<double> in, std::optional<double> out)
{
    ProviderEntry entry;
    entry.id = "e";
    entry.kind = std::move(kind);
    entry.model = "m";
    entry.priceIn = in;
    entry.priceOut = out;
    return entry;
}

// Runs `body` with TZ set, then puts the old zone back.
class Zone {
public:
    explicit Zone(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            m_saved = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~Zone()
    {
        if (m_saved)
            setenv("TZ", m_saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> m_saved;
};

// A local wall time in the current zone.
Clock::time_point local(int year, int month, int day, int hour, int minute)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&t));
}

Clock::time_point utc(int64_t seconds)
{
    return Clock::time_point(std::chrono::seconds(seconds));
}

} // namespace

TEST(Pricing, PriceAndSource)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { const char* name; ProviderEntry entry; Usage usage; std::optional<double> reported; Pricing::Price price; };
    const Case cases[] = {
        {"a plan costs nothing, even reported", priced("anthropic_subscription", 3, 15), {1000, 1000}, 0.5,
         {0, CostSource::Subscription}},
        {"own hardware costs nothing, even priced", priced("openai_compatible", 3, 15), {1000, 1000}, 0.5, {0, CostSource::None}},
        {"a reported 0 counts", priced("openrouter", 3, 15), {1000, 1000}, 0.0, {0, CostSource::Reported}},
        {"a negative report falls through", priced("openai", 3, std::nullopt), {1'000'000, 500'000}, -1.0,
         {3.0, CostSource::Estimated}},
        {"infinity falls through", priced("openai", std::nullopt, 15), {0, 2000}, inf, {0.03, CostSource::Estimated}},
        {"not a number falls through", priced("openai", std::nullopt, std::nullopt), {5, 5}, nan, {0, CostSource::Unpriced}},
        {"no prices", priced("anthropic", std::nullopt, std::nullopt), {99, 99}, std::nullopt, {0, CostSource::Unpriced}},
        {"an unknown kind is priced", priced("ollama", 1, 1), {500'000, 500'000}, std::nullopt, {1.0, CostSource::Estimated}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto price = Pricing::price(c.entry, c.usage, c.reported);
        EXPECT_EQ(price.source, c.price.source);
        EXPECT_DOUBLE_EQ(price.costUsd, c.price.costUsd);
    }
    EXPECT_FALSE(Pricing::isCapped(priced("anthropic_subscription", 1, 1)));
    EXPECT_FALSE(Pricing::isCapped(priced("openai_compatible", 1, 1)));
    EXPECT_TRUE(Pricing::isCapped(priced("openai", 1, 1)));
    EXPECT_TRUE(Pricing::isCapped(priced("ollama", 1, 1)));
    EXPECT_EQ(parseCostSource("estimated"), CostSource::Estimated);
    EXPECT_EQ(parseCostSource("Estimated"), std::nullopt);
    EXPECT_DOUBLE_EQ(Pricing::rounded(0.0123456, 5), 0.01235);
    EXPECT_DOUBLE_EQ(Pricing::rounded(0.25, 1), 0.3);          // halves away from zero
    EXPECT_DOUBLE_EQ(Pricing::rounded(-0.25, 1), -0.3);
}

TEST(Pricing, MonthStartInTheLocalZone)
{
    struct Case { const char* zone; Clock::time_point (*date)(); Clock::time_point (*start)(); };
    const Case cases[] = {
        {"Europe/Berlin", [] { return local(2024, 3, 15, 10, 20); }, [] { return local(2024, 3, 1, 0, 0); }},
        {"Europe/Berlin", [] { return local(2024, 3, 1, 0, 0); }, [] { return local(2024, 3, 1, 0, 0); }},
        // 23:30 on the last day of a month belongs to that month, wherever UTC already is.
        {"America/Los_Angeles", [] { return local(2024, 1, 31, 23, 30); }, [] { return local(2024, 1, 1, 0, 0); }},
        {"Pacific/Auckland", [] { return local(2024, 2, 1, 0, 30); }, [] { return local(2024, 2, 1, 0, 0); }},
        // After the spring change (31 March, Berlin) the month still starts at 00:00 standard time.
        {"Europe/Berlin", [] { return local(2024, 3, 31, 12, 0); }, [] { return utc(1709247600); }},
        // On 1 October 2023 Asuncion's clocks went from 00:00 straight to 01:00: the month starts
        // at that instant (04:00 UTC), not an hour before or after.
        {"America/Asuncion", [] { return utc(1697371200); }, [] { return utc(1696132800); }},
        {"UTC", [] { return utc(1709251199); }, [] { return utc(1706745600); }},   // 2024-02-29 23:59:59 to 1 Feb
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        Zone zone(c.zone);
        EXPECT_EQ(Pricing::monthStart(c.date()), c.start());
    }
}

TEST(InMemoryUsageSink, MonthFiguresAndSummary)
{
    Zone zone("UTC");
    const auto now = utc(1718445600);                  // 2024-06-15 10:00 UTC
    const auto lastMonth = utc(1717199999);            // 2024-05-31 23:59:59
    InMemoryUsageSink sink([now] { return now; });
    const auto record = [](Clock::time_point at, std::string id, std::string model, double cost, CostSource source) {
        return UsageRecord{at, std::move(id), "openai", std::move(model), AiSlot::Chat, 10, 5, cost, source};
    };
    sink.record(record(lastMonth, "a", "m1", 2.00, CostSource::Estimated));
    sink.record(record(now, "a", "m1", 0.0, CostSource::Subscription));
    EXPECT_EQ(sink.spentThisMonth(), 0.0);
    sink.record(record(now, "a", "m1", 0.00012, CostSource::Estimated));
    sink.record(record(now, "b", "m2", 0.5, CostSource::Reported));
    sink.record(record(now, "a", "m1", 0.00001, CostSource::Estimated));
    sink.record(record(now, "a", "m1", 0.00007, CostSource::Reported));
    sink.record(record(now, "c", "m3", 0.0, CostSource::Unpriced));
    EXPECT_DOUBLE_EQ(sink.spentThisMonth(), 0.5002);
    const std::vector<UsageSummaryRow> expected = {
        {"b", "openai", "m2", CostSource::Reported, 1, 10, 5, 0.5},
        {"a", "openai", "m1", CostSource::Estimated, 2, 20, 10, 0.0001},
        {"a", "openai", "m1", CostSource::Reported, 1, 10, 5, 0.0001},
        {"a", "openai", "m1", CostSource::Subscription, 1, 10, 5, 0},
        {"c", "openai", "m3", CostSource::Unpriced, 1, 10, 5, 0},
    };
    EXPECT_EQ(sink.summary(), expected);
    EXPECT_EQ(sink.records().size(), 7u);
}

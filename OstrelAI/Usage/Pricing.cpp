#include "OstrelAI/Usage/Pricing.h"

#include "OstrelAI/Providers/ProviderCatalog.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace ostrel::ai {

namespace {

constexpr std::string_view SourceNames[] = {"reported", "estimated", "subscription", "none", "unpriced"};
constexpr std::string_view OwnHardware = "openai_compatible";

} // namespace

std::string_view toString(CostSource source)
{
    return SourceNames[static_cast<size_t>(source)];
}

std::optional<CostSource> parseCostSource(std::string_view text)
{
    for (size_t i = 0; i < std::size(SourceNames); ++i)
        if (SourceNames[i] == text)
            return static_cast<CostSource>(i);
    return std::nullopt;
}

namespace Pricing {

Price price(const ProviderEntry& entry, const Usage& usage, std::optional<double> reported)
{
    if (ProviderCatalog::isSubscription(entry.kind))
        return {0, CostSource::Subscription};
    if (entry.kind == OwnHardware)
        return {0, CostSource::None};
    if (reported && std::isfinite(*reported) && *reported >= 0)
        return {*reported, CostSource::Reported};
    if (!entry.priceIn && !entry.priceOut)
        return {0, CostSource::Unpriced};
    const double cost = (static_cast<double>(usage.tokensIn) * entry.priceIn.value_or(0)
                         + static_cast<double>(usage.tokensOut) * entry.priceOut.value_or(0))
        / 1'000'000;
    return {cost, CostSource::Estimated};
}

bool isCapped(const ProviderEntry& entry)
{
    if (entry.kind == OwnHardware)
        return false;
    const ProviderDescriptor* row = ProviderCatalog::find(entry.kind);
    return !row || !row->subscription;
}

TimePoint monthStart(TimePoint date)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    if (!localtime_r(&seconds, &local))
        return date;
    local.tm_mday = 1;
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;      // the zone's own rule for that instant
    const std::time_t start = std::mktime(&local);
    if (start == static_cast<std::time_t>(-1))
        return date;
    return std::chrono::system_clock::from_time_t(start);
}

double rounded(double value, int places)
{
    const double factor = std::pow(10.0, places);
    return std::round(value * factor) / factor;
}

} // namespace Pricing

InMemoryUsageSink::InMemoryUsageSink(std::function<TimePoint()> clock)
    : m_clock(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); })
{
}

void InMemoryUsageSink::record(const UsageRecord& record)
{
    std::lock_guard lock(m_lock);
    m_stored.push_back(record);
}

std::vector<UsageRecord> InMemoryUsageSink::records() const
{
    std::lock_guard lock(m_lock);
    return m_stored;
}

double InMemoryUsageSink::spentThisMonth()
{
    const TimePoint start = Pricing::monthStart(m_clock());
    std::lock_guard lock(m_lock);
    double sum = 0;
    for (const auto& record : m_stored)
        if (record.at >= start && (record.source == CostSource::Reported || record.source == CostSource::Estimated))
            sum += record.costUsd;
    return sum;
}

std::vector<UsageSummaryRow> InMemoryUsageSink::summary() const
{
    const TimePoint start = Pricing::monthStart(m_clock());
    std::vector<UsageRecord> month;
    {
        std::lock_guard lock(m_lock);
        std::copy_if(m_stored.begin(), m_stored.end(), std::back_inserter(month),
                     [&](const UsageRecord& record) { return record.at >= start; });
    }
    std::vector<UsageSummaryRow> rows;
    for (const auto& record : month) {
        auto row = std::find_if(rows.begin(), rows.end(), [&](const UsageSummaryRow& r) {
            return r.providerId == record.providerId && r.model == record.model && r.source == record.source;
        });
        if (row == rows.end()) {
            rows.push_back({record.providerId, record.kind, record.model, record.source, 0, 0, 0, 0});
            row = rows.end() - 1;
        }
        row->calls += 1;
        row->tokensIn += record.tokensIn;
        row->tokensOut += record.tokensOut;
        row->costUsd += record.costUsd;
    }
    for (auto& row : rows)
        row.costUsd = Pricing::rounded(row.costUsd, 4);
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.costUsd > b.costUsd; });
    return rows;
}

} // namespace ostrel::ai

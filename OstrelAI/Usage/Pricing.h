#pragma once
// The money side of the assistant: the price of one model call and where the figure came from,
// whether a model's calls count against the monthly cap, the record of one call handed to a
// usage sink, and the first instant of the current month that bounds every monthly figure.
// Money is US dollars in doubles; prices are dollars per million tokens.

#include "OstrelAI/Chat/ChatModel.h"
#include "OstrelAI/Providers/ProviderConfig.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ai {

enum class CostSource { Reported, Estimated, Subscription, None, Unpriced };

// "reported", "estimated", "subscription", "none", "unpriced".
std::string_view toString(CostSource source);
// Exactly one of those texts.
std::optional<CostSource> parseCostSource(std::string_view text);

using TimePoint = std::chrono::system_clock::time_point;

struct UsageRecord {
    TimePoint at;
    std::string providerId;
    std::string kind;
    std::string model;
    AiSlot slot = AiSlot::Chat;
    int64_t tokensIn = 0;
    int64_t tokensOut = 0;
    double costUsd = 0;
    CostSource source = CostSource::Unpriced;
    bool operator==(const UsageRecord&) const = default;
};

struct UsageSummaryRow {
    std::string providerId;
    std::string kind;
    std::string model;
    CostSource source = CostSource::Unpriced;
    int64_t calls = 0;
    int64_t tokensIn = 0;
    int64_t tokensOut = 0;
    double costUsd = 0;
    bool operator==(const UsageSummaryRow&) const = default;
};

// Where usage goes; the runner lets a failing record end the attempt.
class UsageSink {
public:
    virtual ~UsageSink() = default;
    virtual void record(const UsageRecord& record) = 0;
    // Dollars spent since the start of the current month, reported and estimated costs only.
    virtual double spentThisMonth() = 0;
};

// A sink that keeps its records in memory for its own life.
class InMemoryUsageSink : public UsageSink {
public:
    explicit InMemoryUsageSink(std::function<TimePoint()> clock = {});

    void record(const UsageRecord& record) override;
    double spentThisMonth() override;
    std::vector<UsageRecord> records() const;
    // This month's rows, grouped by entry, model and source, costs to four places, dearest first.
    std::vector<UsageSummaryRow> summary() const;

private:
    std::function<TimePoint()> m_clock;
    mutable std::mutex m_lock;     // guards m_stored
    std::vector<UsageRecord> m_stored;
};

namespace Pricing {
    struct Price {
        double costUsd = 0;
        CostSource source = CostSource::Unpriced;
        bool operator==(const Price&) const = default;
    };

    Price price(const ProviderEntry& entry, const Usage& usage, std::optional<double> reported);
    bool isCapped(const ProviderEntry& entry);
    // Day 1, 00:00 local time, of the month holding `date`, in the computer's zone; the date
    // itself when no such instant can be made.
    TimePoint monthStart(TimePoint date);
    // Halves away from zero, to `places` decimal places.
    double rounded(double value, int places);
} // namespace Pricing

} // namespace ostrel::ai

#pragma once
// The commands run at shell prompts, ranked for a partly typed line: how often, how recently
// (exponential decay with a half-life), how often on the current host, and how well the typed
// text matches the start of the command or of a word in it; a failed last run pushes a command
// down. One ranker serves every tab and may be used from any thread; it lives in memory only.

#include "OstrelComplete/Text/TextUtil.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace ostrel::complete {

using WallClock = std::chrono::system_clock;
using Date = WallClock::time_point;

struct HistoryEntry {
    Text command;
    std::optional<Text> hostId;   // lower-case client id; absent for a local shell
    Date timestamp;
    std::optional<int64_t> exitCode;
    bool operator==(const HistoryEntry&) const = default;
};

struct HistoryMatch {
    Text command;
    double score = 0;
    int64_t count = 0;
    Date lastUsed;
    bool usedOnCurrentHost = false;
    bool operator==(const HistoryMatch&) const = default;
};

struct HistoryRankerOptions {
    double recencyHalfLife = 604800.0;   // seconds; below 1 counts as 1
    double frequencyWeight = 2.0;
    double recencyWeight = 6.0;
    double currentHostWeight = 3.0;
    double prefixWeight = 10.0;
    int64_t capacity = 20000;
};

class HistoryRanker final {
public:
    explicit HistoryRanker(HistoryRankerOptions options = {}, std::function<Date()> clock = {});
    ~HistoryRanker();

    int64_t count() const;
    void add(const HistoryEntry& entry);
    void addRange(const std::vector<HistoryEntry>& entries);
    // Dated by the clock.
    void add(const Text& command, std::optional<Text> hostId, std::optional<int64_t> exitCode);
    bool remove(const Text& command);
    void clear();
    std::vector<HistoryMatch> rank(const std::optional<Text>& typed, const std::optional<Text>& currentHostId,
                                   int64_t max) const;

    // 1.0 for a case-exact prefix, 0.8 ignoring case, 0.3 after a word boundary, else -1.
    static double matchScore(TextView units, TextView upper, TextView typed, TextView typedUpper);

private:
    struct Item;
    struct Store;
    void trim();

    const HistoryRankerOptions m_options;
    const std::function<Date()> m_clock;
    // Guards m_store and m_added; never held while sorting results.
    mutable std::mutex m_gate;
    std::unique_ptr<Store> m_store;
    int64_t m_added = 0;
};

} // namespace ostrel::complete

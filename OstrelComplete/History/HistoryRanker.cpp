#include "OstrelComplete/History/HistoryRanker.h"

#include <algorithm>
#include <cmath>

namespace ostrel::complete {

struct HistoryRanker::Item {
    Text command;   // its units, kept from creation on
    Text upper;
    int64_t order = 0;
    int64_t count = 0;
    // "Never used" is a flag: subtracting the clock's minimum from now would overflow.
    bool everUsed = false;
    Date lastUsed;
    std::optional<int64_t> lastExitCode;
    struct HostUse {
        int64_t count = 0;
        Date lastUsed;
    };
    std::unordered_map<Text, HostUse> hosts;
};

namespace {

bool isBoundary(char16_t unit)
{
    switch (unit) {
    case u'&': case u'/': case u';': case u'|':
        return true;
    default:
        return Chars::isWhiteSpace(unit);
    }
}

double seconds(WallClock::duration duration) { return std::chrono::duration<double>(duration).count(); }

} // namespace

HistoryRanker::HistoryRanker(HistoryRankerOptions options, std::function<Date()> clock)
    : m_options(options), m_clock(clock ? std::move(clock) : std::function<Date()>([] { return WallClock::now(); }))
{
}

HistoryRanker::~HistoryRanker() = default;

int64_t HistoryRanker::count() const
{
    std::lock_guard lock(m_gate);
    return static_cast<int64_t>(m_items.size());
}

void HistoryRanker::add(const HistoryEntry& entry)
{
    Text key = trimmed(entry.command);
    if (key.empty())
        return;
    std::lock_guard lock(m_gate);
    auto& slot = m_items[key];
    if (!slot) {
        slot = std::make_unique<Item>();
        slot->upper = Chars::upper(key);
        slot->command = std::move(key);
        slot->order = ++m_added;
    }
    Item& item = *slot;
    ++item.count;
    if (!item.everUsed || entry.timestamp >= item.lastUsed) {
        item.everUsed = true;
        item.lastUsed = entry.timestamp;
        item.lastExitCode = entry.exitCode;
    }
    if (entry.hostId) {
        auto [use, fresh] = item.hosts.try_emplace(*entry.hostId);
        use->second.lastUsed = fresh ? entry.timestamp : std::max(use->second.lastUsed, entry.timestamp);
        ++use->second.count;
    }
    if (static_cast<int64_t>(m_items.size()) > m_options.capacity)
        trim();
}

void HistoryRanker::addRange(const std::vector<HistoryEntry>& entries)
{
    for (const auto& entry : entries)
        add(entry);
}

void HistoryRanker::add(const Text& command, std::optional<Text> hostId, std::optional<int64_t> exitCode)
{
    add(HistoryEntry{command, std::move(hostId), m_clock(), exitCode});
}

bool HistoryRanker::remove(const Text& command)
{
    const Text key = trimmed(command);
    std::lock_guard lock(m_gate);
    return m_items.erase(key) > 0;
}

void HistoryRanker::clear()
{
    std::lock_guard lock(m_gate);
    m_items.clear();
}

void HistoryRanker::trim()
{
    // Least recently used first, the earlier inserted on a tie; a never-used item is oldest.
    std::vector<const Item*> items;
    items.reserve(m_items.size());
    for (const auto& pair : m_items)
        items.push_back(pair.second.get());
    std::sort(items.begin(), items.end(), [](const Item* a, const Item* b) {
        if (a->everUsed != b->everUsed)
            return !a->everUsed;
        if (a->lastUsed != b->lastUsed)
            return a->lastUsed < b->lastUsed;
        return a->order < b->order;
    });
    const size_t n = std::min(items.size(), static_cast<size_t>(m_options.capacity < 10 ? 1 : m_options.capacity / 10));
    std::vector<Text> doomed;
    for (size_t i = 0; i < n; ++i)
        doomed.push_back(items[i]->command);
    for (const auto& key : doomed)
        m_items.erase(key);
}

double HistoryRanker::matchScore(TextView units, TextView upper, TextView typed, TextView typedUpper)
{
    if (typed.empty())
        return 0.0;
    if (units.substr(0, typed.size()) == typed)
        return 1.0;
    if (upper.substr(0, typedUpper.size()) == typedUpper)
        return 0.8;
    for (size_t at = upper.find(typedUpper, 1); at != TextView::npos; at = upper.find(typedUpper, at + 1))
        if (isBoundary(units[at - 1]))
            return 0.3;
    return -1.0;
}

std::vector<HistoryMatch> HistoryRanker::rank(const std::optional<Text>& typed,
                                              const std::optional<Text>& currentHostId, int64_t max) const
{
    const Date now = m_clock();
    const Text t = trimmedStart(typed.value_or(Text()));
    const Text T = Chars::upper(t);
    double halfLife = m_options.recencyHalfLife;
    if (std::isnan(halfLife) || halfLife < 1.0)
        halfLife = 1.0;
    if (max <= 0)
        return {};
    struct Scored {
        double score;
        const Item* item;
        bool onHost;
    };
    // Higher score first, then the later use, then code-unit order: a total order, since
    // commands are unique.
    auto better = [](const Scored& a, const Scored& b) {
        if (a.score != b.score)
            return a.score > b.score;
        if (a.item->lastUsed != b.item->lastUsed)
            return a.item->lastUsed > b.item->lastUsed;
        return Ordinal::compare(a.item->command, b.item->command) < 0;
    };
    const auto keep = static_cast<size_t>(max);
    std::vector<Scored> best;   // a heap of the best `keep` so far, the worst on top
    std::vector<HistoryMatch> results;
    {
        std::lock_guard lock(m_gate);
        best.reserve(std::min(keep, m_items.size()) + 1);
        for (const auto& pair : m_items) {
            const Item& item = *pair.second;
            const double m = matchScore(item.command, item.upper, t, T);
            if (m < 0)
                continue;
            if (!t.empty() && m >= 1.0 && item.command.size() == t.size())
                continue;   // the typed text already is the whole command
            double h = 1;
            bool onHost = false;
            if (currentHostId) {
                if (const auto use = item.hosts.find(*currentHostId); use != item.hosts.end()) {
                    h = static_cast<double>(use->second.count + 1);
                    onHost = true;
                }
            }
            // In doubles: a date near the clock's limits must not overflow the subtraction.
            const double age = item.everUsed
                ? std::max(0.0, seconds(now.time_since_epoch()) - seconds(item.lastUsed.time_since_epoch()))
                : INFINITY;
            const double recency = std::exp2(-age / halfLife);
            double score = m_options.frequencyWeight * std::log2(static_cast<double>(item.count) + 1)
                + m_options.recencyWeight * recency + m_options.currentHostWeight * std::log2(h)
                + m_options.prefixWeight * m;
            if (item.lastExitCode && *item.lastExitCode != 0 && *item.lastExitCode != 130)
                score *= *item.lastExitCode == 127 ? 0.1 : 0.6;
            const Scored entry{score, &item, onHost};
            if (best.size() < keep) {
                best.push_back(entry);
                std::push_heap(best.begin(), best.end(), better);
            } else if (better(entry, best.front())) {
                std::pop_heap(best.begin(), best.end(), better);
                best.back() = entry;
                std::push_heap(best.begin(), best.end(), better);
            }
        }
        // Only the kept few are copied; the items themselves may go once the lock is released.
        results.reserve(best.size());
        for (const auto& entry : best)
            results.push_back({entry.item->command, entry.score, entry.item->count, entry.item->lastUsed, entry.onHost});
    }
    std::sort(results.begin(), results.end(), [](const HistoryMatch& a, const HistoryMatch& b) {
        if (a.score != b.score)
            return a.score > b.score;
        if (a.lastUsed != b.lastUsed)
            return a.lastUsed > b.lastUsed;
        return Ordinal::compare(a.command, b.command) < 0;
    });
    return results;
}

} // namespace ostrel::complete

#include "OstrelComplete/History/HistoryRanker.h"

#include <algorithm>
#include <cmath>

namespace ostrel::complete {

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

} // namespace

// Ranking visits every command on each keystroke, so the commands sit in one array and their
// texts in two shared buffers, read front to back; a map finds a command's slot.
struct HistoryRanker::Item {
    size_t offset = 0;   // of its units in Store::units and of its upper-cased units in Store::upper
    size_t length = 0;
    int64_t order = 0;
    int64_t count = 0;
    // "Never used" is a flag: subtracting the clock's minimum from now would overflow.
    bool everUsed = false;
    Date lastUsed;
    std::optional<int64_t> lastExitCode;
    struct HostUse {
        uint32_t host = 0;   // Store::hostIndexes
        int64_t count = 0;
        Date lastUsed;
    };
    std::vector<HostUse> hosts;   // a few entries, searched in order
    // Derived whenever the fields above change, so ranking repeats none of it.
    double frequency = 0;         // log2(count + 1)
    double mostOnAHost = 0;       // log2(the largest count on one host + 1): bounds the host term
    double lastUsedSeconds = 0;   // since the epoch
    double exitFactor = 1;

    HostUse* use(uint32_t host)
    {
        for (auto& h : hosts)
            if (h.host == host)
                return &h;
        return nullptr;
    }
    const HostUse* use(uint32_t host) const { return const_cast<Item*>(this)->use(host); }
};

struct HistoryRanker::Store {
    std::vector<Item> items;
    Text units;
    Text upper;
    std::unordered_map<Text, size_t> slots;   // trimmed command to its position in `items`
    std::unordered_map<Text, uint32_t> hostIndexes;
    // A typed text matches only where its first unit, upper-cased, starts the command or a word
    // of it: for each such unit, the commands in order. A line's first keystroke scans one list
    // instead of every command.
    std::unordered_map<char16_t, std::vector<uint32_t>> byWordStart;
    // A person's typing extends the typed text, and only commands that matched the shorter text
    // can match the longer one: the last text's matches are kept until a command comes or goes.
    int64_t generation = 0;
    int64_t cachedGeneration = -1;
    Text cachedTyped;
    std::vector<size_t> cachedMatches;

    TextView unitsOf(const Item& item) const { return TextView(units).substr(item.offset, item.length); }
    TextView upperOf(const Item& item) const { return TextView(upper).substr(item.offset, item.length); }

    void indexWordStarts(size_t slot)
    {
        const TextView u = unitsOf(items[slot]);
        const TextView up = upperOf(items[slot]);
        for (size_t at = 0; at < up.size(); ++at) {
            if (at > 0 && !isBoundary(u[at - 1]))
                continue;
            auto& list = byWordStart[up[at]];
            if (list.empty() || list.back() != slot)   // once per command
                list.push_back(static_cast<uint32_t>(slot));
        }
    }

    uint32_t hostIndex(const Text& hostId)
    {
        return hostIndexes.try_emplace(hostId, static_cast<uint32_t>(hostIndexes.size())).first->second;
    }

    // Keeps the items `keep` says to, in their order, with the buffers rebuilt.
    template <class Keep> void compact(Keep keep)
    {
        std::vector<Item> kept;
        Text keptUnits, keptUpper;
        slots.clear();
        for (auto& item : items) {
            if (!keep(item))
                continue;
            const TextView u = unitsOf(item);
            const size_t at = keptUnits.size();
            keptUnits += u;
            keptUpper += upperOf(item);
            item.offset = at;
            slots.emplace(Text(u), kept.size());
            kept.push_back(std::move(item));
        }
        items = std::move(kept);
        units = std::move(keptUnits);
        upper = std::move(keptUpper);
        byWordStart.clear();
        for (size_t slot = 0; slot < items.size(); ++slot)
            indexWordStarts(slot);
        ++generation;
    }
};

namespace {

double seconds(WallClock::duration duration) { return std::chrono::duration<double>(duration).count(); }

} // namespace

HistoryRanker::HistoryRanker(HistoryRankerOptions options, std::function<Date()> clock)
    : m_options(options), m_clock(clock ? std::move(clock) : std::function<Date()>([] { return WallClock::now(); })),
      m_store(std::make_unique<Store>())
{
}

HistoryRanker::~HistoryRanker() = default;

int64_t HistoryRanker::count() const
{
    std::lock_guard lock(m_gate);
    return static_cast<int64_t>(m_store->items.size());
}

void HistoryRanker::add(const HistoryEntry& entry)
{
    Text key = trimmed(entry.command);
    if (key.empty())
        return;
    std::lock_guard lock(m_gate);
    Store& store = *m_store;
    auto [slot, fresh] = store.slots.try_emplace(key, store.items.size());
    if (fresh) {
        Item item;
        item.offset = store.units.size();
        item.length = key.size();
        item.order = ++m_added;
        store.units += key;
        store.upper += Chars::upper(key);
        store.items.push_back(std::move(item));
        store.indexWordStarts(store.items.size() - 1);
        ++store.generation;
    }
    Item& item = store.items[slot->second];
    ++item.count;
    if (!item.everUsed || entry.timestamp >= item.lastUsed) {
        item.everUsed = true;
        item.lastUsed = entry.timestamp;
        item.lastExitCode = entry.exitCode;
    }
    if (entry.hostId) {
        const uint32_t host = store.hostIndex(*entry.hostId);
        Item::HostUse* use = item.use(host);
        if (!use) {
            item.hosts.push_back({host, 0, entry.timestamp});
            use = &item.hosts.back();
        }
        use->lastUsed = std::max(use->lastUsed, entry.timestamp);
        ++use->count;
        item.mostOnAHost = std::max(item.mostOnAHost, std::log2(static_cast<double>(use->count) + 1));
    }
    item.frequency = std::log2(static_cast<double>(item.count) + 1);
    item.lastUsedSeconds = seconds(item.lastUsed.time_since_epoch());
    const auto& exit = item.lastExitCode;
    item.exitFactor = !exit || *exit == 0 || *exit == 130 ? 1.0 : *exit == 127 ? 0.1 : 0.6;
    if (static_cast<int64_t>(store.items.size()) > m_options.capacity)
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
    Store& store = *m_store;
    const auto found = store.slots.find(key);
    if (found == store.slots.end())
        return false;
    const size_t doomed = found->second;
    size_t position = 0;
    store.compact([&](const Item&) { return position++ != doomed; });
    return true;
}

void HistoryRanker::clear()
{
    std::lock_guard lock(m_gate);
    m_store->compact([](const Item&) { return false; });
}

void HistoryRanker::trim()
{
    // Least recently used first, the earlier inserted on a tie; a never-used item is oldest.
    Store& store = *m_store;
    std::vector<const Item*> items;
    items.reserve(store.items.size());
    for (const auto& item : store.items)
        items.push_back(&item);
    std::sort(items.begin(), items.end(), [](const Item* a, const Item* b) {
        if (a->everUsed != b->everUsed)
            return !a->everUsed;
        if (a->lastUsed != b->lastUsed)
            return a->lastUsed < b->lastUsed;
        return a->order < b->order;
    });
    const size_t n = std::min(items.size(), static_cast<size_t>(m_options.capacity < 10 ? 1 : m_options.capacity / 10));
    std::vector<bool> doomed(store.items.size(), false);
    for (size_t i = 0; i < n; ++i)
        doomed[static_cast<size_t>(items[i] - store.items.data())] = true;
    size_t position = 0;
    store.compact([&](const Item&) { return !doomed[position++]; });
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
        TextView units;
        bool onHost;
    };
    // Higher score first, then the later use, then code-unit order: a total order, since
    // commands are unique.
    auto better = [](const Scored& a, const Scored& b) {
        if (a.score != b.score)
            return a.score > b.score;
        if (a.item->lastUsed != b.item->lastUsed)
            return a.item->lastUsed > b.item->lastUsed;
        return Ordinal::compare(a.units, b.units) < 0;
    };
    const auto keep = static_cast<size_t>(max);
    // With no negative weight a score is at most its value with a recency of 1: an item whose
    // bound is below the worst kept score cannot enter, and its recency need not be computed.
    const bool bounded = m_options.frequencyWeight >= 0 && m_options.recencyWeight >= 0
        && m_options.currentHostWeight >= 0 && m_options.prefixWeight >= 0;
    const double nowSeconds = seconds(now.time_since_epoch());
    std::vector<Scored> best;   // a heap of the best `keep` so far, the worst on top
    std::vector<HistoryMatch> results;
    {
        std::lock_guard lock(m_gate);
        Store& store = *m_store;
        std::optional<uint32_t> host;
        if (currentHostId)
            if (const auto found = store.hostIndexes.find(*currentHostId); found != store.hostIndexes.end())
                host = found->second;
        const bool narrowed = store.cachedGeneration == store.generation && t.starts_with(store.cachedTyped);
        std::vector<size_t> matches;
        matches.reserve(narrowed ? store.cachedMatches.size() : store.items.size());
        best.reserve(keep + 1);
        // A command from the list of t's one unit matches: only how well is left to tell.
        const bool oneUnit = !narrowed && t.size() == 1;
        auto visit = [&](size_t slot) {
            const Item& item = store.items[slot];
            const TextView units = store.unitsOf(item);
            const double m = !oneUnit ? matchScore(units, store.upperOf(item), t, T)
                : units.front() == t.front()              ? 1.0
                : store.upperOf(item).front() == T.front() ? 0.8
                                                           : 0.3;
            if (m < 0)
                return;
            matches.push_back(slot);
            if (!t.empty() && m >= 1.0 && units.size() == t.size())
                return;   // the typed text already is the whole command
            const double frequency = m_options.frequencyWeight * item.frequency;
            const double prefix = m_options.prefixWeight * m;
            if (bounded && best.size() == keep
                && (frequency + m_options.recencyWeight + m_options.currentHostWeight * item.mostOnAHost + prefix)
                        * item.exitFactor
                    < best.front().score)
                return;   // out of reach whatever the host
            double h = 1;
            bool onHost = false;
            if (host) {
                if (const auto* use = item.use(*host)) {
                    h = static_cast<double>(use->count + 1);
                    onHost = true;
                }
            }
            const double hostTerm = m_options.currentHostWeight * std::log2(h);
            if (bounded && best.size() == keep
                && (frequency + m_options.recencyWeight + hostTerm + prefix) * item.exitFactor < best.front().score)
                return;
            // In doubles: a date near the clock's limits must not overflow the subtraction.
            const double age = item.everUsed ? std::max(0.0, nowSeconds - item.lastUsedSeconds) : INFINITY;
            const double recency = std::exp2(-age / halfLife);
            const double score = (frequency + m_options.recencyWeight * recency + hostTerm + prefix) * item.exitFactor;
            const Scored entry{score, &item, units, onHost};
            if (best.size() < keep) {
                best.push_back(entry);
                std::push_heap(best.begin(), best.end(), better);
            } else if (better(entry, best.front())) {
                std::pop_heap(best.begin(), best.end(), better);
                best.back() = entry;
                std::push_heap(best.begin(), best.end(), better);
            }
        };
        if (narrowed) {
            for (const size_t slot : store.cachedMatches)
                visit(slot);
        } else if (!T.empty()) {
            if (const auto list = store.byWordStart.find(T.front()); list != store.byWordStart.end())
                for (const uint32_t slot : list->second)
                    visit(slot);
        } else {
            for (size_t slot = 0; slot < store.items.size(); ++slot)
                visit(slot);
        }
        store.cachedMatches = std::move(matches);
        store.cachedTyped = t;
        store.cachedGeneration = store.generation;
        // Only the kept few are copied; the items themselves may go once the lock is released.
        results.reserve(best.size());
        for (const auto& entry : best)
            results.push_back({Text(entry.units), entry.score, entry.item->count, entry.item->lastUsed, entry.onHost});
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

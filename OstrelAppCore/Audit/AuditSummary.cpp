// Grouping and totals of a list of audit entries.

#include "OstrelAppCore/Audit/AuditFilter.h"

#include <algorithm>
#include <unordered_map>

namespace ostrel::core {

namespace {

// Keys in the collator's order, each sort key made once.
struct Keyed {
    std::string sortKey;
    size_t index = 0;
};

std::vector<AuditCount> counted(const std::vector<std::optional<std::string>>& keys, size_t top,
                                const platform::Collator& collator)
{
    std::unordered_map<std::string, size_t> slots;
    std::vector<AuditCount> counts;
    for (const auto& key : keys) {
        if (!key || key->empty())
            continue;
        const auto [slot, added] = slots.emplace(*key, counts.size());
        if (added)
            counts.push_back({*key, 0});
        ++counts[slot->second].count;
    }
    std::vector<Keyed> order;
    order.reserve(counts.size());
    for (size_t i = 0; i < counts.size(); ++i)
        order.push_back({collator.sortKey(counts[i].key), i});
    std::stable_sort(order.begin(), order.end(), [&](const Keyed& a, const Keyed& b) {
        if (counts[a.index].count != counts[b.index].count)
            return counts[a.index].count > counts[b.index].count;
        return a.sortKey < b.sortKey;
    });
    std::vector<AuditCount> out;
    for (size_t i = 0; i < order.size() && i < top; ++i)
        out.push_back(std::move(counts[order[i].index]));
    return out;
}

std::string joined(const std::vector<AuditCount>& counts)
{
    std::string out;
    for (const auto& item : counts)
        out += (out.empty() ? "" : ", ") + item.key + " " + std::to_string(item.count);
    return out;
}

std::string dayOf(const data::AuditEntry& entry, const platform::TimeZone& zone)
{
    return AuditClock::local(entry.at, zone).day.text();
}

} // namespace

std::vector<AuditGroup> AuditFilter::group(const std::vector<data::AuditEntry>& entries, AuditGroupBy by,
                                           const platform::TimeZone& timeZone, const platform::Collator& collator)
{
    if (by == AuditGroupBy::None)
        return {AuditGroup{"", entries}};
    const auto keyOf = [&](const data::AuditEntry& entry) -> std::string {
        switch (by) {
        case AuditGroupBy::Client:
            return clientOf(entry).value_or("(not about a client)");
        case AuditGroupBy::Day:
            return dayOf(entry, timeZone);
        case AuditGroupBy::Tool:
            return toolOf(entry).value_or("(none)");
        case AuditGroupBy::Source:
        case AuditGroupBy::None:
            break;
        }
        return sourceName(sourceOf(entry));
    };
    std::unordered_map<std::string, size_t> slots;
    std::vector<AuditGroup> groups;
    for (const auto& entry : entries) {
        std::string key = keyOf(entry);
        const auto [slot, added] = slots.emplace(key, groups.size());
        if (added)
            groups.push_back({std::move(key), {}});
        groups[slot->second].entries.push_back(entry);
    }
    if (by == AuditGroupBy::Day)
        return groups;
    std::vector<Keyed> order;
    order.reserve(groups.size());
    for (size_t i = 0; i < groups.size(); ++i)
        order.push_back({collator.sortKey(groups[i].key), i});
    std::stable_sort(order.begin(), order.end(), [&](const Keyed& a, const Keyed& b) {
        if (groups[a.index].entries.size() != groups[b.index].entries.size())
            return groups[a.index].entries.size() > groups[b.index].entries.size();
        return a.sortKey < b.sortKey;
    });
    std::vector<AuditGroup> out;
    out.reserve(groups.size());
    for (const auto& item : order)
        out.push_back(std::move(groups[item.index]));
    return out;
}

AuditSummary AuditFilter::summarise(const std::vector<data::AuditEntry>& entries, const platform::TimeZone& timeZone,
                                    const platform::Collator& collator)
{
    AuditSummary summary;
    std::vector<std::optional<std::string>> clients, tools, days, events;
    clients.reserve(entries.size());
    tools.reserve(entries.size());
    days.reserve(entries.size());
    events.reserve(entries.size());
    for (const auto& entry : entries) {
        ++summary.count;
        switch (sourceOf(entry)) {
        case AuditSource::Person:
            ++summary.person;
            break;
        case AuditSource::AiTool:
            ++summary.aiTool;
            break;
        case AuditSource::Assistant:
            ++summary.assistant;
            break;
        case AuditSource::Any:
            break;
        }
        const AuditResults results = resultsOf(entry);
        summary.denied += results.denied;
        summary.failed += results.failed;
        if (!summary.first || entry.at < *summary.first)
            summary.first = entry.at;
        if (!summary.last || entry.at > *summary.last)
            summary.last = entry.at;
        clients.push_back(clientOf(entry));
        tools.push_back(toolOf(entry));
        days.push_back(dayOf(entry, timeZone));
        events.push_back(entry.event);
    }
    summary.byClient = counted(clients, 10, collator);
    summary.byTool = counted(tools, 10, collator);
    summary.byDay = counted(days, 14, collator);
    std::sort(summary.byDay.begin(), summary.byDay.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    summary.byEvent = counted(events, 10, collator);
    return summary;
}

std::string AuditFilter::summaryText(const AuditSummary& s, const platform::TimeZone& timeZone)
{
    if (s.count < 1 || !s.first || !s.last)
        return "No entries.";
    std::string out = std::to_string(s.count) + " entries from " + AuditClock::local(*s.first, timeZone).text(false) +
                      " to " + AuditClock::local(*s.last, timeZone).text(false) + ". By the person " +
                      std::to_string(s.person) + ", by AI tools " + std::to_string(s.aiTool) + ", by the assistant " +
                      std::to_string(s.assistant) + ". Denied " + std::to_string(s.denied) + ", failed " +
                      std::to_string(s.failed) + ".";
    const std::pair<const char*, const std::vector<AuditCount>*> lists[] = {
        {"Per client: ", &s.byClient}, {"Per tool: ", &s.byTool}, {"Per day: ", &s.byDay}, {"Per event: ", &s.byEvent}};
    for (const auto& [label, list] : lists)
        if (!list->empty())
            out += std::string("\n") + label + joined(*list) + ".";
    return out;
}

} // namespace ostrel::core

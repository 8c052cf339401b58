#include "OstrelTerminal/MarkTable.h"

namespace ostrel::terminal {

std::u32string_view MarkTable::marks(MarkId id) const
{
    const uint32_t value = id.value();
    if (value == 0 || value > m_entries.size())
        return {};
    return m_entries[value - 1];
}

std::optional<MarkId> MarkTable::adding(MarkId id, char32_t mark)
{
    const std::u32string_view held = marks(id);
    if (held.size() >= MaxMarks)
        return id;
    std::u32string key;
    key.reserve(held.size() + 1);
    key.append(held);
    key.push_back(mark);
    if (auto found = m_index.find(key); found != m_index.end())
        return MarkId::of(found->second);
    uint32_t value;
    if (!m_free.empty()) {
        value = m_free.back();
        m_free.pop_back();
        m_entries[value - 1] = key;
    } else if (m_entries.size() < MaxEntries) {
        m_entries.push_back(key);
        value = static_cast<uint32_t>(m_entries.size());
    } else {
        return std::nullopt;
    }
    m_index.emplace(std::move(key), value);
    return MarkId::of(value);
}

void MarkTable::keepOnly(const std::vector<bool>& named)
{
    for (uint32_t value = 1; value <= m_entries.size(); ++value) {
        std::u32string& entry = m_entries[value - 1];
        if (entry.empty() || (value < named.size() && named[value]))
            continue;
        m_index.erase(entry);
        entry.clear();
        entry.shrink_to_fit();
        m_free.push_back(value);
    }
}

} // namespace ostrel::terminal

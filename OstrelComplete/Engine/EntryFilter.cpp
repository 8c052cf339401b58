#include "OstrelComplete/Engine/EntryFilter.h"

#include <algorithm>

namespace ostrel::complete {

namespace {

// C0, DEL and C1: typed into a line editor, such a name would act as keystrokes.
bool holdsControl(TextView name)
{
    return std::any_of(name.begin(), name.end(), [](char16_t u) { return u < 0x20 || (u >= 0x7F && u <= 0x9F); });
}

} // namespace

bool offeredBefore(const DirectoryEntry& a, const DirectoryEntry& b)
{
    if (a.isDirectory != b.isDirectory)
        return a.isDirectory;
    const int folded = Ordinal::compareIgnoringCase(a.name, b.name);
    return folded != 0 ? folded < 0 : Ordinal::less(a.name, b.name);
}

EntryFilter::EntryFilter(Text namePrefix, bool foldersOnly, size_t keep)
    : m_prefix(std::move(namePrefix)), m_foldersOnly(foldersOnly), m_showHidden(m_prefix.starts_with(u'.')),
      m_keep(keep)
{
}

bool EntryFilter::wants(TextView name) const
{
    if (name.empty() || name == u"." || name == u"..")
        return false;
    if (name.starts_with(u'.') && !m_showHidden)
        return false;
    if (!name.starts_with(m_prefix) && (m_exact.count > 0 || !startsIgnoringCase(name, m_prefix)))
        return false;
    return !holdsControl(name);
}

void EntryFilter::add(DirectoryEntry entry)
{
    if ((m_foldersOnly && !entry.isDirectory) || !wants(entry.name))
        return;
    if (entry.name.starts_with(m_prefix)) {
        keepIn(m_exact, std::move(entry));
        m_ignoringCase = {};   // an exact match hides them all
    } else {
        keepIn(m_ignoringCase, std::move(entry));
    }
}

void EntryFilter::keepIn(Best& best, DirectoryEntry entry) const
{
    ++best.count;
    if (m_keep == 0)
        return;
    if (best.heap.size() < m_keep) {
        best.heap.push_back(std::move(entry));
        std::push_heap(best.heap.begin(), best.heap.end(), offeredBefore);
    } else if (offeredBefore(entry, best.heap.front())) {
        std::pop_heap(best.heap.begin(), best.heap.end(), offeredBefore);
        best.heap.back() = std::move(entry);
        std::push_heap(best.heap.begin(), best.heap.end(), offeredBefore);
    }
}

DirectoryListing EntryFilter::finish()
{
    Best& best = m_exact.count > 0 ? m_exact : m_ignoringCase;
    std::sort_heap(best.heap.begin(), best.heap.end(), offeredBefore);
    DirectoryListing out;
    out.leftOut = best.count - static_cast<int64_t>(best.heap.size());
    out.entries = std::move(best.heap);
    best = {};
    return out;
}

} // namespace ostrel::complete

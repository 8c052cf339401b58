#pragma once
// Which entries of a folder listing a partly typed name offers, and in what order: the one rule
// the engine shows them by and the listings cut by, so a folder of many thousands of names is
// matched before it is cut and the count of what was left out is the count the popup would
// have shown. Hidden names only when the typed part starts with "."; names holding control
// characters never; names that start with the typed part exactly, else (when none does) those
// that start with it ignoring case; folders first, then by name ignoring case. Keeps the best
// `keep` and counts the rest. Plain data, one thread at a time.

#include "OstrelComplete/Model/CompletionModel.h"

#include <cstddef>
#include <vector>

namespace ostrel::complete {

class EntryFilter {
public:
    EntryFilter(Text namePrefix, bool foldersOnly, size_t keep);

    // Whether a name could be offered at all, before anyone asks whether it is a folder.
    bool wants(TextView name) const;
    void add(DirectoryEntry entry);
    // The kept entries, best first, and how many matching ones were left out.
    DirectoryListing finish();

private:
    struct Best {
        std::vector<DirectoryEntry> heap;   // the worst kept entry on top
        int64_t count = 0;                  // every match seen
    };
    void keepIn(Best& best, DirectoryEntry entry) const;

    const Text m_prefix;
    const bool m_foldersOnly;
    const bool m_showHidden;
    const size_t m_keep;
    Best m_exact;
    Best m_ignoringCase;
};

// The order entries are offered in: folders first, then by name ignoring case, then exactly.
bool offeredBefore(const DirectoryEntry& a, const DirectoryEntry& b);

} // namespace ostrel::complete

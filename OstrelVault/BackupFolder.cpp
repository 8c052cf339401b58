// Pruning a folder of backups. The names carry the local date and time of each backup and a
// counter for backups made within the same second; both are parsed and compared as numbers,
// so "-10" sorts after "-9" and a numbered name after the plain one of the same second. A
// local time is not an instant, so after a change of time zone or summer time the names alone
// may misorder backups: a file is removed only when it is outside the newest `keep` both by its
// name and by the time it was written, so the newest backups survive either way.

#include "OstrelVault/VaultBackup.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace ostrel::vault {

namespace {

struct Candidate {
    std::string name;
    int64_t stamp = 0;     // yyyyMMddHHmmss as one number
    int64_t counter = 1;   // 1 for the plain name, n for "-n"
    std::filesystem::file_time_type written;
};

bool digitsAt(std::string_view text, size_t at, size_t count, int64_t& value)
{
    if (at + count > text.size())
        return false;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + count, value);
    return error == std::errc() && end == text.data() + at + count;
}

// "yyyyMMdd-HHmmss" and an optional "-n", between the prefix and the extension.
std::optional<Candidate> parse(const std::string& name)
{
    const std::string_view prefix = VaultBackup::filePrefix, extension = VaultBackup::fileExtension;
    if (name.size() < prefix.size() + extension.size() || name.compare(0, prefix.size(), prefix) != 0
        || name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
        return std::nullopt;
    const std::string_view middle =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - extension.size());
    Candidate candidate{name};
    int64_t date = 0, time = 0;
    if (middle.size() < 15 || middle[8] != '-' || !digitsAt(middle, 0, 8, date) || !digitsAt(middle, 9, 6, time))
        return std::nullopt;
    candidate.stamp = date * 1'000'000 + time;
    if (middle.size() > 15) {
        if (middle[15] != '-' || middle.size() == 16 || !digitsAt(middle, 16, middle.size() - 16, candidate.counter))
            return std::nullopt;
    }
    return candidate;
}

} // namespace

int64_t VaultBackup::prune(const std::filesystem::path& folder, int64_t keep)
{
    std::error_code error;
    if (keep <= 0 || !std::filesystem::is_directory(folder, error))
        return 0;
    std::vector<Candidate> candidates;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        auto candidate = parse(it->path().filename().string());
        if (!candidate)
            continue;   // not a name this system writes: never touched
        candidate->written = std::filesystem::last_write_time(it->path(), error);
        if (error)
            candidate->written = std::filesystem::file_time_type::max();   // unknown: kept
        error.clear();
        candidates.push_back(std::move(*candidate));
    }
    if (static_cast<int64_t>(candidates.size()) <= keep)
        return 0;

    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.stamp != b.stamp ? a.stamp > b.stamp : a.counter > b.counter;
    });
    // Files written at the same moment keep their name order.
    std::vector<const Candidate*> byWritten;
    for (const auto& candidate : candidates)
        byWritten.push_back(&candidate);
    std::stable_sort(byWritten.begin(), byWritten.end(),
                     [](const Candidate* a, const Candidate* b) { return a->written > b->written; });
    std::vector<std::string> newestWritten;
    for (int64_t i = 0; i < keep; ++i)
        newestWritten.push_back(byWritten[static_cast<size_t>(i)]->name);

    int64_t removed = 0;
    for (size_t i = static_cast<size_t>(keep); i < candidates.size(); ++i) {
        if (std::find(newestWritten.begin(), newestWritten.end(), candidates[i].name) != newestWritten.end())
            continue;
        if (std::filesystem::remove(folder / candidates[i].name, error))
            ++removed;
    }
    return removed;
}

} // namespace ostrel::vault

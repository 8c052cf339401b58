#pragma once
// What the engine tests share: small specifications, a host that lists real folders (and can
// fail, or block until cancelled), saved hosts, and readers of a result.

#include "OstrelComplete/Engine/CompletionEngine.h"
#include "OstrelComplete/Specs/SpecStore.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace enginetest {

using namespace ostrel::complete;
using ostrel::platform::CancelToken;

std::shared_ptr<InMemorySpecProvider> specs();

// Lists real folders: "." and relative paths under `root`, a remote host's under its entry of
// `remoteRoots`. A listing of a path in `failing` throws; one in `blocking` waits until it is
// cancelled (and then throws CancelledError) or `release` is called.
class FolderHost final : public CompletionHost {
public:
    std::filesystem::path root;
    std::map<Text, std::filesystem::path> remoteRoots;
    std::vector<SavedHost> saved;
    bool failSearch = false;
    std::vector<Text> failing;
    std::vector<Text> blocking;
    // Called before a listing returns, with the path (tests order the finishing of listings).
    std::function<void(const Text&)> beforeReturn;

    std::atomic<int> listings{0};
    std::vector<std::pair<Text, bool>> asked;         // local path, folders only
    std::vector<std::pair<Text, Text>> askedRemote;   // host id, path

    void release();

    DirectoryListing listDirectory(const ListingQuery& query, const CancelToken& cancel) override;
    std::vector<SavedHost> findSavedHosts(const Text& prefix) override;
    DirectoryListing listRemoteDirectory(const Text& hostId, const ListingQuery& query, const CancelToken& cancel) override;

private:
    std::vector<DirectoryEntry> list(const std::filesystem::path& base, const Text& path, const CancelToken& cancel);
    std::mutex m_lock;   // guards asked, askedRemote and m_released
    std::condition_variable_any m_changed;
    bool m_released = false;
};

CompletionContext at(const std::string& line, int64_t cursor = -1);
std::vector<std::string> texts(const std::vector<Suggestion>& suggestions);
std::vector<std::string> displays(const std::vector<Suggestion>& suggestions);
// The first suggestion with this text (or display, for a hint); fails the test when none.
const Suggestion& find(const std::vector<Suggestion>& suggestions, const std::string& text);
bool has(const std::vector<Suggestion>& suggestions, const std::string& text);
CompletionResult completeAndResolve(const CompletionEngine& engine, const CompletionContext& context);

} // namespace enginetest

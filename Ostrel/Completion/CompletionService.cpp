#include "Ostrel/Completion/CompletionService.h"
#include "OstrelSourceDir.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Tabs/SessionTab.h"

#include "OstrelPlatform/Resources.h"
#include "OstrelPlatform/TaskPool.h"

#include <algorithm>
#include <set>
#include <unistd.h>

namespace ostrel::app {

namespace fs = std::filesystem;
using complete::fromUtf8;

namespace {

constexpr int SearchLevels = 8;

bool holdsIndex(const fs::path& folder)
{
    std::error_code error;
    return fs::is_regular_file(folder / "INDEX.json", error);
}

std::optional<fs::path> executableFolder()
{
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return self.parent_path();
}

// The stored offset is ignored; a date beyond what the clock holds is taken at its limit.
complete::Date dateOf(const data::Timestamp& at)
{
    constexpr double Limit = 9e9;   // seconds, inside the clock's ±292 years
    const double seconds = static_cast<double>(at.utcTicks() - data::Timestamp::unixEpochTicks)
        / static_cast<double>(data::Timestamp::ticksPerSecond);
    const auto since = std::chrono::duration<double>(std::clamp(seconds, -Limit, Limit));
    return complete::Date{} + std::chrono::duration_cast<complete::WallClock::duration>(since);
}

} // namespace

CompletionService::CompletionService(AppState& app, CompletionController::Environment environment,
                                     std::shared_ptr<complete::SpecStore> store)
    : specs(std::move(store)), m_environment(std::move(environment))
{
    if (const auto workspace = app.workspace.get()) {
        const auto rows = workspace->history(HistorySeed);
        for (auto row = rows.rbegin(); row != rows.rend(); ++row)
            history->add({fromUtf8(row->command),
                          row->clientId ? std::optional(fromUtf8(row->clientId->description())) : std::nullopt,
                          dateOf(row->at), row->exitCode});
    }
    if (specs)
        platform::TaskPool::shared().post([specs = specs] { specs->preload(specs->names()); });
}

std::shared_ptr<complete::SpecStore> CompletionService::findSpecs()
{
    std::optional<fs::path> resources = platform::Resources::folder();
    // The source tree's resources count only for a developer's own build.
    if (resources && !OSTREL_DEVELOPER_BUILD && *resources == fs::path(OSTREL_SOURCE_DIR) / "resources")
        resources.reset();
    return findSpecs(resources, executableFolder(), OSTREL_DEVELOPER_BUILD);
}

std::shared_ptr<complete::SpecStore> CompletionService::findSpecs(const std::optional<fs::path>& resources,
                                                                  const std::optional<fs::path>& executable,
                                                                  bool searchUpward)
{
    if (resources && holdsIndex(*resources / "specs"))
        return std::make_shared<complete::SpecStore>(*resources / "specs");
    if (!executable)
        return nullptr;
    fs::path folder = *executable;
    for (int level = 0; level < (searchUpward ? SearchLevels : 1); ++level) {
        if (holdsIndex(folder / "specs"))
            return std::make_shared<complete::SpecStore>(folder / "specs");
        if (folder == folder.parent_path())
            break;
        folder = folder.parent_path();
    }
    return nullptr;
}

void CompletionService::attach(const std::shared_ptr<SessionTab>& tab, AppState& app)
{
    if (!specs || !tab->tracksCommands())
        return;
    syncSnippets(app);
    std::erase_if(controllers, [](const auto& entry) { return !entry.second->tab(); });
    controllers[tab->id] = CompletionController::create(tab, app.shared_from_this(), specs, history, snippets,
                                                        m_environment);
}

void CompletionService::syncSnippets(AppState& app)
{
    const auto workspace = app.workspace.get();
    auto rows = workspace ? workspace->snippets() : std::vector<data::SnippetRow>();
    if (rows == m_syncedSnippets)
        return;
    std::set<complete::Text> kept;   // lower-cased names
    for (const auto& row : rows) {
        const complete::Text name = fromUtf8(row.name);
        if (!kept.insert(complete::lowercased(name)).second)
            continue;   // a second name differing only in case: the first one stays
        const complete::Text body = fromUtf8(row.body);
        const auto description = row.description.empty() ? std::nullopt : std::optional(fromUtf8(row.description));
        const auto held = snippets->find(name);
        if (!held || held->name != name || held->templateText != body || held->description != description)
            snippets->add(std::make_shared<complete::Snippet>(name, body, description));
    }
    for (const auto& held : snippets->all())
        if (!kept.count(complete::lowercased(held->name)))
            snippets->remove(held->name);
    m_syncedSnippets = std::move(rows);
}

std::shared_ptr<CompletionController> CompletionService::controller(const std::array<uint8_t, 16>& tab) const
{
    const auto found = controllers.find(tab);
    return found == controllers.end() ? nullptr : found->second;
}

} // namespace ostrel::app

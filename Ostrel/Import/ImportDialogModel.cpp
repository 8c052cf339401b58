#include "Ostrel/Import/ImportDialogModel.h"

#include "Ostrel/UI/FilePanels.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelVault/VaultStore.h"
#include "OstrelSessions/Import/ImportFiles.h"
#include "OstrelSessions/Import/PuttyImporter.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"

#include <algorithm>

namespace ostrel::app {

namespace {

std::string plural(int64_t count, const std::string& noun)
{
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

} // namespace

ImportDialogModel::ImportDialogModel(std::shared_ptr<core::Workspace> workspace, core::ImportSources sources)
    : m_workspace(std::move(workspace)), m_sources(std::move(sources))
{
    chooseExport = [] {
        return FilePanels::open({"Choose a PuTTY export file", {"reg", "txt"}});
    };
    startReading();
}

ImportDialogModel::~ImportDialogModel()
{
    cancel();
}

void ImportDialogModel::cancel()
{
    *m_cancelled = true;
    m_reading.cancel();
}

platform::SerialQueue& ImportDialogModel::readingQueue()
{
    static auto* queue = new platform::SerialQueue("ostrel.import.read");
    return *queue;
}

void ImportDialogModel::startReading()
{
    // What the reading needs of the vault is copied here: the workspace is the main thread's.
    std::vector<std::pair<std::string, int64_t>> saved;
    std::vector<data::KnownHostRow> known;
    if (m_workspace) {
        for (const auto& row : m_workspace->clients())
            if (row.protocol == "ssh" && row.host)
                saved.emplace_back(*row.host, row.port.value_or(22));
        if (const auto& vault = m_workspace->session().vault())
            known = vault->data()->knownHosts;
    }
    working.set(true);
    status.set("Reading your SSH config, PuTTY sessions and known_hosts\u2026");
    readingQueue().async([this, sources = m_sources, saved = std::move(saved), known = std::move(known),
                          life = std::weak_ptr<int>(m_life), cancelled = m_cancelled, cancel = m_reading.token()] {
        core::ClientImport::Found found;
        std::vector<core::KnownHostCandidate> keys;
        try {
            found = core::ClientImport::find(sources, cancel);
            const auto entries = core::KnownHostsImport::read(sources.knownHostsPath, cancel);
            keys = core::KnownHostsImport::candidates(entries, saved, core::KnownHostsImport::checkAgainst(known), cancel);
        } catch (const CancelledError&) {
            return;
        }
        platform::MainQueue::post([this, life, cancelled, found = std::move(found), keys = std::move(keys)]() mutable {
            if (life.expired() || *cancelled)
                return;
            notes.set(std::move(found.notes));
            add(found.found);
            std::set<std::string> initial;
            for (const auto& key : keys)
                if (key.isNew())
                    initial.insert(key.id());
            hostKeys.set(std::move(keys));
            tickedKeys.set(std::move(initial));
            status.set("");
            working.set(false);
        });
    });
}

void ImportDialogModel::add(const std::vector<sessions::ImportedClient>& clients)
{
    std::vector<std::string> existing;
    if (m_workspace)
        for (const auto& row : m_workspace->clients())
            existing.push_back(row.name);
    for (const auto& row : *candidates)
        existing.push_back(row.client.name);
    auto rows = core::ClientImport::candidates(clients, existing, static_cast<int64_t>(candidates->size()));
    auto all = *candidates;
    auto tickedNow = *ticked;
    for (auto& row : rows) {
        if (!row.alreadySaved && !row.refusal)
            tickedNow.insert(row.id);
        all.push_back(std::move(row));
    }
    candidates.set(std::move(all));
    ticked.set(std::move(tickedNow));
}

std::vector<core::KnownHostCandidate> ImportDialogModel::newKeys() const
{
    std::vector<core::KnownHostCandidate> out;
    for (const auto& key : *hostKeys)
        if (!key.isTrusted())
            out.push_back(key);
    return out;
}

std::string ImportDialogModel::intro() const
{
    if (candidates->empty())
        return "No PuTTY sessions and no ~/.ssh/config hosts were found on this computer.";
    return "Found " + std::to_string(candidates->size())
        + " on this computer. Tick the ones to bring in. Passwords are never stored by PuTTY or SSH config, so those "
          "clients will ask the first time.";
}

std::string ImportDialogModel::keysHeader() const
{
    return "Host keys OpenSSH already trusts (" + std::to_string(tickedKeys->size()) + " of "
        + std::to_string(newKeys().size()) + " ticked)";
}

std::optional<std::string> ImportDialogModel::trustedLine() const
{
    const size_t more = hostKeys->size() - newKeys().size();
    if (more == 0)
        return std::nullopt;
    return std::to_string(more) + " more " + (more == 1 ? "is" : "are") + " already trusted in Ostrel.";
}

void ImportDialogModel::setTicked(int64_t id, bool on)
{
    auto now = *ticked;
    const auto& rows = *candidates;
    const bool refused = std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.id == id && row.refusal; });
    if (on && refused)
        return;
    if (on)
        now.insert(id);
    else
        now.erase(id);
    ticked.set(std::move(now));
}

void ImportDialogModel::setForwardTicked(int64_t row, size_t forward, bool on)
{
    auto now = *tickedForwards;
    if (on)
        now.insert({row, forward});
    else
        now.erase({row, forward});
    tickedForwards.set(std::move(now));
}

void ImportDialogModel::setKeyTicked(const std::string& id, bool on)
{
    auto now = *tickedKeys;
    if (on)
        now.insert(id);
    else
        now.erase(id);
    tickedKeys.set(std::move(now));
}

void ImportDialogModel::tickAllKeys(bool on)
{
    std::set<std::string> now;
    if (on)
        for (const auto& key : *hostKeys)
            if (key.isNew())
                now.insert(key.id());
    tickedKeys.set(std::move(now));
}

void ImportDialogModel::addPuttyExport()
{
    const auto path = chooseExport ? chooseExport() : std::nullopt;
    if (path)
        addExportFile(*path);
}

void ImportDialogModel::addExportFile(const std::filesystem::path& path)
{
    std::vector<sessions::ImportedClient> clients;
    try {
        const auto text = sessions::readRegularFile(path.string(), core::ClientImport::MaxImportFileBytes);
        if (!text)
            throw std::runtime_error("The file " + path.filename().string() + " couldn't be read.");
        clients = sessions::PuttyImporter::importRegFile(asBytes(*text));
    } catch (const std::exception& error) {
        statusIsError.set(true);
        status.set(error.what());
        return;
    }
    const size_t before = candidates->size();
    add(clients);
    const size_t added = candidates->size() - before;
    statusIsError.set(false);
    status.set(added == 0 ? "That file has no PuTTY sessions Ostrel can use."
                          : "Added " + std::to_string(added) + " from " + path.filename().string() + ".");
}

void ImportDialogModel::run()
{
    if (*working)
        return;
    std::vector<core::ImportChoice> chosen;
    for (const auto& row : *candidates) {
        if (!ticked->contains(row.id) || row.refusal)
            continue;
        std::vector<bool> asWritten(row.client.forwards.size());
        for (size_t index = 0; index < asWritten.size(); ++index)
            asWritten[index] = tickedForwards->contains({row.id, index});
        chosen.push_back({row.client, std::move(asWritten)});
    }
    std::vector<core::KnownHostCandidate> keys;
    for (const auto& key : *hostKeys)
        if (tickedKeys->contains(key.id()))
            keys.push_back(key);
    if (chosen.empty() && keys.empty()) {
        statusIsError.set(true);
        status.set("Tick at least one.");
        return;
    }
    if (!m_workspace) {
        statusIsError.set(true);
        status.set("The vault isn't open.");
        return;
    }
    statusIsError.set(false);
    status.set("Importing\u2026");
    working.set(true);
    // Key files are read and the host keys listed on a worker, which says how far it is; the
    // vault is written once, clients and keys together, back on this thread.
    platform::TaskPool::shared().post([this, chosen = std::move(chosen), keys = std::move(keys),
                                       life = std::weak_ptr<int>(m_life), cancelled = m_cancelled] {
        const size_t total = chosen.size() + keys.size();
        const auto carryOn = [&](size_t done) {
            if (*cancelled)
                return false;
            if (done > 0 && done % 250 == 0)
                platform::MainQueue::post([this, life, cancelled, done, total] {
                    if (!life.expired() && !*cancelled)
                        status.set("Importing " + std::to_string(done) + " of " + std::to_string(total) + "\u2026");
                });
            return true;
        };
        auto plan = core::ClientImport::plan(chosen, core::ClientImport::readIdentityFile,
                                             [&](size_t done, size_t) { return carryOn(done); });
        auto trusted = plan ? core::KnownHostsImport::toTrust(keys, [&](size_t done, size_t) {
            return carryOn(chosen.size() + done);
        })
                            : std::nullopt;
        if (!plan || !trusted)
            return;
        plan->keys = std::move(*trusted);
        platform::MainQueue::post([this, life, cancelled, plan = std::move(plan)]() mutable {
            if (life.expired() || *cancelled)
                return;
            finish(std::move(*plan));
        });
    });
}

void ImportDialogModel::finish(core::ClientImport::Plan plan)
{
    const auto outcome = core::ClientImport::save(std::move(plan), *m_workspace);
    working.set(false);
    if (outcome.failed == 0 && outcome.notTrusted == 0 && outcome.notes.empty()) {
        status.set("");
        finished.set(true);
        // Later, not from inside this call: closing the dialog may end this model.
        if (closed)
            platform::MainQueue::post([close = closed] { close(); });
        return;
    }
    std::vector<std::string> lines;
    if (outcome.failed >= 1)
        lines.push_back("Imported " + std::to_string(outcome.imported) + "; " + std::to_string(outcome.failed)
                        + " could not be saved.");
    else if (outcome.imported >= 1)
        lines.push_back("Imported " + plural(outcome.imported, "client") + ".");
    if (outcome.trusted >= 1)
        lines.push_back("Trusted " + plural(outcome.trusted, "host key") + ".");
    if (outcome.notTrusted >= 1)
        lines.push_back(plural(outcome.notTrusted, "host key") + " could not be trusted.");
    lines.insert(lines.end(), outcome.notes.begin(), outcome.notes.end());
    std::string summary;
    for (const auto& line : lines)
        summary += (summary.empty() ? "" : "\n") + line;
    statusIsError.set(outcome.failed >= 1 || outcome.notTrusted >= 1);
    status.set(summary);
    finished.set(true);
}

} // namespace ostrel::app

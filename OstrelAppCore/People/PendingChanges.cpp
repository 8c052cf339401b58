#include "OstrelAppCore/People/PendingChanges.h"

#include "OstrelPlatform/Error.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"

#include <algorithm>
#include <memory>

namespace ostrel::core {

struct ApplyRun {
    std::vector<PendingChanges::Change> batch;
    size_t next = 0;
    std::vector<PendingChanges::Failure> failures;
    PendingChanges::Explain explain;
    std::function<void(std::vector<PendingChanges::Failure>)> done;
};

void PendingChanges::set(const std::string& key, std::string description, std::any state, std::function<void()> apply)
{
    Change change{key, std::move(description), std::move(apply), std::move(state), ++m_nextSerial};
    const auto found = std::find_if(m_all.begin(), m_all.end(), [&](const Change& c) { return c.key == key; });
    if (found != m_all.end())
        *found = std::move(change);
    else
        m_all.push_back(std::move(change));
    if (changed)
        changed();
}

bool PendingChanges::undo(const std::string& key)
{
    const auto found = std::find_if(m_all.begin(), m_all.end(), [&](const Change& c) { return c.key == key; });
    if (found == m_all.end())
        return false;
    m_all.erase(found);
    if (changed)
        changed();
    return true;
}

bool PendingChanges::has(const std::string& key) const
{
    return std::any_of(m_all.begin(), m_all.end(), [&](const Change& c) { return c.key == key; });
}

void PendingChanges::clear()
{
    if (m_all.empty())
        return;
    m_all.clear();
    if (changed)
        changed();
}

void PendingChanges::applyAll(Explain explain, std::function<void(std::vector<Failure>)> done)
{
    auto run = std::make_shared<ApplyRun>();
    run->batch = m_all;
    run->explain = std::move(explain);
    run->done = std::move(done);
    applyNext(std::move(run));
}

void PendingChanges::applyNext(std::shared_ptr<ApplyRun> run)
{
    if (run->next >= run->batch.size()) {
        if (changed)
            changed();
        if (run->done)
            run->done(std::move(run->failures));
        return;
    }
    const Change change = run->batch[run->next++];
    // The step's outcome comes back on the main thread, where the list is looked for first: a
    // list dropped while a step ran ends its batch there.
    platform::TaskPool::shared().post([this, life = std::weak_ptr<int>(m_life), run, change] {
        std::exception_ptr failure;
        try {
            if (change.apply)
                change.apply();
        } catch (...) {
            failure = std::current_exception();
        }
        platform::MainQueue::post([this, life, run, change, failure] {
            if (!life.lock())
                return;
            if (!failure) {
                std::erase_if(m_all, [&](const Change& c) { return c.serial == change.serial; });
            } else {
                bool cancelled = false;
                try {
                    std::rethrow_exception(failure);
                } catch (const CancelledError&) {
                    cancelled = true;
                } catch (...) {
                }
                if (!cancelled)
                    run->failures.push_back({change, run->explain ? run->explain(failure) : std::string()});
            }
            applyNext(run);
        });
    });
}

} // namespace ostrel::core

#include "Ostrel/Tabs/TabsModel.h"

#include "OstrelPlatform/MainQueue.h"

#include <algorithm>

namespace ostrel::app {

namespace {

std::optional<size_t> indexOf(const std::vector<std::shared_ptr<SessionTab>>& list, const TabId& id)
{
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i]->id == id)
            return i;
    return std::nullopt;
}

} // namespace

TabsModel::TabsModel(std::optional<std::vector<sessions::LocalShellProfile>> shells)
    : m_shells(shells ? std::move(*shells) : sessions::LocalShells::discover())
{
}

TabsModel::~TabsModel() = default;

void TabsModel::setSelected(std::optional<TabId> id)
{
    m_selected.set(id);
    if (auto tab = current())
        tab->activity.set(false);
}

void TabsModel::setBroadcasting(bool on)
{
    m_broadcasting.set(on);
    // Always the main window, whichever window is in front; a pop-out keeps its own title.
    if (auto host = windows.lock(); host && host->hasMainWindow())
        host->setMainWindowTitle(on ? "Ostrel (broadcasting)" : "Ostrel");
}

std::shared_ptr<SessionTab> TabsModel::current() const
{
    if (!m_selected.get())
        return nullptr;
    const auto at = indexOf(tabs.get(), *m_selected.get());
    return at ? tabs.get()[*at] : nullptr;
}

std::shared_ptr<SessionTab> TabsModel::focusedTab() const
{
    for (const auto& [id, window] : m_separate)
        if (window->isActive())
            if (const auto tab = m_separateTabs.find(id); tab != m_separateTabs.end())
                return tab->second;
    return current();
}

std::vector<std::shared_ptr<SessionTab>> TabsModel::allPanes() const
{
    std::vector<std::shared_ptr<SessionTab>> out;
    auto append = [&](const std::shared_ptr<SessionTab>& tab) {
        out.push_back(tab);
        for (const auto& pane : tab->splits.get())
            out.push_back(pane);
    };
    for (const auto& tab : tabs.get())
        append(tab);
    for (const auto& [id, tab] : m_separateTabs)
        append(tab);
    return out;
}

void TabsModel::select(int64_t index)
{
    if (index < 0 || index >= static_cast<int64_t>(tabs->size()))
        return;
    setSelected(tabs.get()[static_cast<size_t>(index)]->id);
}

void TabsModel::step(int64_t delta)
{
    const auto now = current();
    if (!now)
        return;
    const auto n = static_cast<int64_t>(tabs->size());
    const auto i = static_cast<int64_t>(*indexOf(tabs.get(), now->id));
    const auto next = ((i + delta) % n + n) % n;
    setSelected(tabs.get()[static_cast<size_t>(next)]->id);
}

void TabsModel::move(const TabId& moved, const TabId& before)
{
    if (moved == before)
        return;
    const auto i = indexOf(tabs.get(), moved);
    const auto j = indexOf(tabs.get(), before);
    if (!i || !j)
        return;
    auto list = tabs.get();
    auto tab = list[*i];
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(*i));
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(*j), std::move(tab));
    tabs.set(std::move(list));
}

void TabsModel::add(const std::shared_ptr<SessionTab>& tab)
{
    auto list = tabs.get();
    list.push_back(tab);
    tabs.set(std::move(list));
    setSelected(tab->id);
    tab->connect();
}

// Takes the root tab at `index` out of the strip and moves the selection to its left
// neighbour (or the new first tab) when it was the selected one.
void TabsModel::removeRoot(size_t index)
{
    auto list = tabs.get();
    const TabId removed = list[index]->id;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
    tabs.set(list);
    if (m_selected.get() != removed)
        return;
    if (list.empty()) {
        setSelected(std::nullopt);
        return;
    }
    const auto i = static_cast<int64_t>(index);
    const auto at = std::min(std::max<int64_t>(i - 1, 0), static_cast<int64_t>(list.size()) - 1);
    setSelected(list[static_cast<size_t>(at)]->id);
}

void TabsModel::close(const std::shared_ptr<SessionTab>& tab)
{
    if (!tab->owner.expired()) {
        closePane(tab);
        return;
    }
    const auto at = indexOf(tabs.get(), tab->id);
    if (!at)
        return;   // a popped-out tab ends with its window
    tabs.get()[*at]->close();
    removeRoot(*at);
}

void TabsModel::focusWithin(SessionTab& root) const
{
    if (auto active = root.activeSplit.lock())
        active->view().focus();
    else
        root.view().focus();
}

void TabsModel::closePane(const std::shared_ptr<SessionTab>& pane)
{
    const auto owner = pane->owner.lock();
    if (!owner) {
        close(pane);
        return;
    }
    pane->close();
    auto kept = owner->splits.get();
    kept.erase(std::remove(kept.begin(), kept.end(), pane), kept.end());
    if (owner->activeSplit.lock() == pane)
        owner->activeSplit.reset();
    owner->splits.set(std::move(kept));
    focusWithin(*owner);
}

void TabsModel::closeAll()
{
    for (const auto& tab : tabs.get())
        tab->close();
    for (auto& [id, window] : m_separate) {
        window->detachWatcher();
        window->close();
    }
    for (auto& [id, tab] : m_separateTabs)
        tab->close();
    m_separate.clear();
    m_separateTabs.clear();
    m_closeWatchers.clear();
}

void TabsModel::popOut(const std::shared_ptr<SessionTab>& tab)
{
    if (app.expired())
        return;
    const auto at = indexOf(tabs.get(), tab->id);
    if (!at)
        return;
    auto host = windows.lock();
    if (!host)
        return;
    auto owned = tabs.get()[*at];
    removeRoot(*at);
    owned->panel.set(std::nullopt);
    owned->isFront = [] { return true; };

    const TabId id = owned->id;
    const std::string title = owned->customTitle.get().value_or(owned->title.get()) + " · Ostrel";
    auto watcher = std::make_unique<WindowCloseWatcher>([owned, weak = weak_from_this(), id] {
        owned->close();
        if (auto self = weak.lock())
            self->popOutClosed(id);
    });
    auto window = host->popOut(owned, title, *watcher);
    m_separate[id] = std::move(window);
    m_separateTabs[id] = owned;
    m_closeWatchers[id] = std::move(watcher);
    focusWithin(*owned);
}

void TabsModel::closeWindow(const std::shared_ptr<SessionTab>& tab)
{
    if (const auto window = m_separate.find(tab->id); window != m_separate.end())
        window->second->close();
}

void TabsModel::popOutClosed(const TabId& id)
{
    // This runs inside the watcher's callback while the window is closing: both are released
    // on the main queue's next turn, not under their own calls.
    std::shared_ptr<TabWindow> window;
    std::shared_ptr<WindowCloseWatcher> watcher;
    if (auto found = m_separate.find(id); found != m_separate.end())
        window = std::move(found->second);
    if (auto found = m_closeWatchers.find(id); found != m_closeWatchers.end())
        watcher = std::move(found->second);
    const TabId key = id;
    m_separate.erase(key);
    m_separateTabs.erase(key);
    m_closeWatchers.erase(key);
    platform::MainQueue::post([window, watcher] {});
}

void TabsModel::broadcast(const SessionTab& from, const std::string& text) const
{
    if (!m_broadcasting.get())
        return;
    for (const auto& pane : allPanes()) {
        if (pane.get() == &from)
            continue;
        const auto& session = pane->session();
        if (session && session->state() == sessions::SessionState::Connected)
            pane->send(text);
    }
}

} // namespace ostrel::app

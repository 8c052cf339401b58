#pragma once
// The records through which features add entries to a saved client's menu, a terminal tab's
// action menu and the home page, and put one dialog over the main window. An entry's identity
// is its id, made with it; two entries with one title are two entries.

#include "OstrelData/ClientRows.h"
#include "OstrelData/Guid.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::app {

class TabItem;

struct ClientAction {
    using Applies = std::function<bool(const data::ClientRow&)>;
    ClientAction(std::string title, std::function<void(const data::ClientRow&)> run, Applies applies = {})
        : title(std::move(title)), applies(std::move(applies)), run(std::move(run)) {}
    data::Guid id = data::Guid::random();
    std::string title;
    Applies applies;   // empty: every client
    std::function<void(const data::ClientRow&)> run;
    bool appliesTo(const data::ClientRow& client) const { return !applies || applies(client); }
};

struct TabAction {
    using Applies = std::function<bool(const TabItem&)>;
    TabAction(std::string title, std::function<void(TabItem&)> run, Applies applies = {})
        : title(std::move(title)), applies(std::move(applies)), run(std::move(run)) {}
    data::Guid id = data::Guid::random();
    std::string title;
    Applies applies;   // empty: every tab
    std::function<void(TabItem&)> run;
    bool appliesTo(const TabItem& tab) const { return !applies || applies(tab); }
};

struct HomeAction {
    HomeAction(std::string title, std::string help, std::function<void()> run)
        : title(std::move(title)), help(std::move(help)), run(std::move(run)) {}
    data::Guid id = data::Guid::random();
    std::string title;
    std::string help;
    std::function<void()> run;
};

// The content of a sheet, erased of its toolkit: the views know how to show the kinds they make.
class SheetContent {
public:
    virtual ~SheetContent() = default;
};

struct AppSheet {
    explicit AppSheet(std::shared_ptr<SheetContent> view) : view(std::move(view)) {}
    data::Guid id = data::Guid::random();   // a new presentation each time
    std::shared_ptr<SheetContent> view;
};

// The entries of `actions` offered for `item`, in list order.
template <class Action, class Item> std::vector<const Action*> applicable(const std::vector<Action>& actions, const Item& item)
{
    std::vector<const Action*> out;
    for (const auto& action : actions)
        if (action.appliesTo(item))
            out.push_back(&action);
    return out;
}

} // namespace ostrel::app

#include "Ostrel/App/AppMenus.h"

#include "Ostrel/UI/ViewText.h"
#include "OstrelTerminalView/TerminalKeyMap.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include <memory>

namespace ostrel::app {

namespace {

using Build = std::function<std::vector<CommandMenu>()>;

std::optional<MenuCommand> commandAt(const Build& build, size_t menu, size_t item)
{
    auto menus = build();
    if (menu >= menus.size() || item >= menus[menu].items.size())
        return std::nullopt;
    return std::move(menus[menu].items[item]);
}

} // namespace

void installMenus(QMenuBar& bar, Build build)
{
    auto shared = std::make_shared<Build>(std::move(build));
    const auto menus = (*shared)();
    QList<QKeySequence> shortcuts;
    for (size_t m = 0; m < menus.size(); ++m) {
        QMenu* menu = bar.addMenu(views::q(menus[m].title));
        std::vector<QAction*> actions;
        for (size_t i = 0; i < menus[m].items.size(); ++i) {
            const auto& command = menus[m].items[i];
            if (command.separator()) {
                actions.push_back(menu->addSeparator());
                continue;
            }
            QAction* action = menu->addAction(views::q(command.title));
            if (!command.shortcut.empty()) {
                action->setShortcut(QKeySequence(views::q(command.shortcut), QKeySequence::PortableText));
                shortcuts << action->shortcut();
            }
            action->setShortcutContext(Qt::ApplicationShortcut);
            QObject::connect(action, &QAction::triggered, action, [shared, m, i] {
                // Worked out again now: a shortcut may fire long after the menu was last open.
                if (auto fresh = commandAt(*shared, m, i); fresh && fresh->enabled && fresh->run)
                    fresh->run();
            });
            actions.push_back(action);
        }
        QObject::connect(menu, &QMenu::aboutToShow, menu, [shared, m, actions] {
            const auto fresh = (*shared)();
            if (m >= fresh.size())
                return;
            for (size_t i = 0; i < actions.size() && i < fresh[m].items.size(); ++i) {
                if (fresh[m].items[i].separator())
                    continue;
                actions[i]->setText(views::q(fresh[m].items[i].title));
                actions[i]->setEnabled(fresh[m].items[i].enabled);
            }
        });
        QObject::connect(menu, &QMenu::aboutToHide, menu, [actions] {
            for (QAction* action : actions)
                action->setEnabled(true);
        });
    }
    terminal::TerminalKeyMap::setApplicationShortcuts(shortcuts);
}

} // namespace ostrel::app

#pragma once
// The one main window: its content follows the root state, the main view while signed in, the
// start-up problem (or "Starting…") otherwise. The tray mode finds it by its object name
// "main" and may hide it instead of closing it. Main thread.

#include "Ostrel/Tabs/TerminalArea.h"

#include <QWidget>

class QGridLayout;

#include <memory>
#include <optional>

namespace ostrel::app {

class AppState;
class RootWindowHost;
class SheetPresenter;

class AppWindow : public QWidget {
public:
    // `tabs`: the views of the window's tab model, whose terminal area the main view hosts.
    explicit AppWindow(std::shared_ptr<AppState> app, std::optional<TabViews> tabs = std::nullopt,
                       QWidget* parent = nullptr);
    ~AppWindow() override;

    QWidget* content() const { return m_content; }
    // The client dialog and the other sheets over this window.
    SheetPresenter* sheets() const { return m_sheets.get(); }

    // The smallest window: 720 by 520, wider while the content needs more (a page's header row
    // of buttons), so nothing of it is cut off.
    static constexpr int MinimumWidth = 720;
    static constexpr int MinimumHeight = 520;

private:
    void rebuild();

    std::shared_ptr<AppState> m_app;
    std::optional<TabViews> m_tabs;
    std::unique_ptr<RootWindowHost> m_host;
    std::unique_ptr<SheetPresenter> m_sheets;
    QWidget* m_content = nullptr;
    QWidget* m_overlay = nullptr;
    QGridLayout* m_grid = nullptr;
    bool m_queued = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace ostrel::app

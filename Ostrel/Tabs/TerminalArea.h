#pragma once
// The terminal page of the main window: the tab strip, a one-point line and the content of
// every open tab layered in one place, only the selected one in front and taking input. Every
// tab's content stays in the tree and is given the area's size, so a window resize reaches the
// terminals of the tabs behind too (Qt resizes only what is shown, so the layers are kept shown
// and the ones behind are disabled and covered). Inside a tab: its panes side by side, then its
// side panel; inside a pane: the banner, the terminal, the status strip and the failure chip.
// The views keep no state of their own: they observe the models and call them. Main thread.

#include "Ostrel/Tabs/TabsModel.h"
#include "Ostrel/UI/Observations.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class QLabel;
class QSplitter;

namespace ostrel::app {

class TabBar;

// Makes the side panels of later features; without one a panel is an empty column.
using PanelFactory = std::function<QWidget*(SidePanel panel, const std::shared_ptr<SessionTab>& tab)>;

// What the views share: the model, the root state and the panel makers.
struct TabViews {
    std::shared_ptr<TabsModel> model;
    std::weak_ptr<TabsRoot> app;
    PanelFactory panels;
};

// Hosts the tab's one terminal widget, which it gives back (unparented) when it goes, unless a
// newer host has taken it.
class TerminalHost : public QWidget {
public:
    TerminalHost(std::shared_ptr<SessionTab> tab, QWidget* parent = nullptr);
    ~TerminalHost() override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    std::shared_ptr<SessionTab> m_tab;
    QPointer<QWidget> m_terminal;
};

class PaneView : public QWidget {
public:
    PaneView(std::shared_ptr<SessionTab> pane, std::shared_ptr<SessionTab> root, TabViews views,
             QWidget* parent = nullptr);
    QWidget* statusStrip() const { return m_status; }
    QWidget* failureChip() const { return m_chip; }
    QWidget* focusMarker() const { return m_marker; }
    QLabel* banner() const { return m_banner; }
    // The notice that offers the saved password to sudo's prompt; none while nothing is offered.
    QWidget* sudoNotice() const { return m_sudo; }
    // The notice's chord: deliberate, never part of typing at a prompt.
    static constexpr const char* SudoChord = "Ctrl+Shift+P";
    void refreshMarker();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildStatusStrip(const TabStatus& status);
    QWidget* buildFailureChip(const FailedCommand& failure);
    QWidget* buildSudoNotice(const SudoOffer& offer);
    void refresh();
    void placeOverlays();
    void reconnect();
    void explain(const FailedCommand& failure);

    std::shared_ptr<SessionTab> m_pane;
    std::shared_ptr<SessionTab> m_root;
    TabViews m_views;
    QLabel* m_banner;
    QWidget* m_layer;
    TerminalHost* m_host;
    QWidget* m_status = nullptr;
    QWidget* m_chip = nullptr;
    QWidget* m_sudo = nullptr;
    QWidget* m_marker;
    Observations m_watch;
};

class TabContent : public QWidget {
public:
    TabContent(std::shared_ptr<SessionTab> tab, TabViews views, QWidget* parent = nullptr);
    const std::vector<PaneView*>& panes() const { return m_panes; }
    QSplitter* splitter() const { return m_splitter; }
    QWidget* panel() const { return m_panel; }
    const std::shared_ptr<SessionTab>& tab() const { return m_tab; }

private:
    void rebuildPanes();
    void rebuildPanel();

    std::shared_ptr<SessionTab> m_tab;
    TabViews m_views;
    QWidget* m_paneArea;
    QSplitter* m_splitter = nullptr;
    std::vector<PaneView*> m_panes;
    QWidget* m_line;
    QWidget* m_panel = nullptr;
    Observations m_watch;
};

class EmptyState : public QWidget {
public:
    EmptyState(std::shared_ptr<TabsModel> model, QWidget* parent = nullptr);
};

// Opens or closes one side panel of a tab.
class PanelButton : public QWidget {
public:
    PanelButton(std::shared_ptr<SessionTab> tab, SidePanel panel, QString symbol, QString help,
                QWidget* parent = nullptr);
    void click();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::shared_ptr<SessionTab> m_tab;
    SidePanel m_panel;
    QString m_symbol;
    Observations m_watch;
};

class TerminalArea : public QWidget {
public:
    TerminalArea(TabViews views, QWidget* parent = nullptr);
    ~TerminalArea() override;
    TabBar* tabBar() const { return m_bar; }
    EmptyState* emptyState() const { return m_empty; }
    TabContent* contentOf(const TabId& id) const;
    // The layer the tab contents fill.
    QWidget* layers() const { return m_layers; }

private:
    void sync();

    TabViews m_views;
    TabBar* m_bar;
    QWidget* m_layers;
    EmptyState* m_empty;
    std::map<TabId, TabContent*> m_contents;
    Observations m_watch;
};

// The tab model's alerts (rename, recording, log, explain) as the application's dialogs.
std::function<AlertAnswer(const Alert&)> qtTabAlerts();

// The hover help of a serial client's tab chip; nothing for other tabs.
QString serialTabTip(const SessionTab& tab);

// Pop-out windows and the main window's title for the tab model.
class TabWindowsQt : public TabWindows {
public:
    TabWindowsQt(QWidget* mainWindow, TabViews views);
    bool hasMainWindow() const override;
    void setMainWindowTitle(const std::string& title) override;
    std::unique_ptr<TabWindow> popOut(const std::shared_ptr<SessionTab>& tab, const std::string& title,
                                      const WindowCloseWatcher& watcher) override;

    TabViews views;

private:
    QPointer<QWidget> m_main;
};

} // namespace ostrel::app

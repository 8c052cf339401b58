#pragma once
// The 38-point strip over the terminal area: the sidebar button, the scrolling row of tab
// chips, the broadcast badge, the two side-panel buttons of the current tab and the "+" button
// with its new-tab menu. A chip selects its tab, closes it with its close button or a middle
// click, is dragged onto another chip to reorder, and carries the tab's context menu (TabMenu).
// The only state kept here is each chip's hover flag. Main thread.

#include "Ostrel/Tabs/TerminalArea.h"

#include <QWidget>

class QHBoxLayout;
class QMenu;
class QToolButton;

namespace ostrel::app {

class TabChip : public QWidget {
public:
    TabChip(std::shared_ptr<SessionTab> tab, TabViews views, QWidget* parent = nullptr);
    const std::shared_ptr<SessionTab>& tab() const { return m_tab; }
    bool isSelectedChip() const;
    bool hovered() const { return m_hover; }
    QString shownTitle() const;
    // The marks drawn now, by name: "dot", "split", "recording", "teamRecording", "activity".
    QStringList marks() const;
    QRect closeRect() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void select();
    void refresh();

    std::shared_ptr<SessionTab> m_tab;
    TabViews m_views;
    bool m_hover = false;
    QPoint m_pressAt;
    bool m_pressed = false;
    Observations m_watch;
};

// The context menu of a chip, made when it opens.
QMenu* buildTabMenu(const std::shared_ptr<SessionTab>& tab, const TabViews& views, QWidget* parent);
// The "+" button's menu, made when it opens.
void fillNewTabMenu(QMenu* menu, const TabViews& views);

class TabBar : public QWidget {
public:
    TabBar(TabViews views, QWidget* parent = nullptr);
    std::vector<TabChip*> chips() const;
    QWidget* broadcastBadge() const { return m_badge; }
    QWidget* sidebarButton() const { return m_sidebar; }
    QToolButton* newTabButton() const { return m_plus; }
    std::vector<PanelButton*> panelButtons() const;

private:
    void rebuildChips();
    void rebuildPanels();

    TabViews m_views;
    QWidget* m_sidebar;
    QWidget* m_row;
    QHBoxLayout* m_chips;
    QWidget* m_badge;
    QWidget* m_panels;
    QToolButton* m_plus;
    Observations m_watch;
    std::unique_ptr<Observations> m_tabWatch;   // the tabs' pane lists
};

} // namespace ostrel::app

#pragma once
// The main window's left column: the product name, the organisation and role, the search
// button, the page navigation with Help, the saved clients under their folders with the add
// menu, this computer's shells and the account menu. `reload()` reads everything afresh from
// the window host; the client tree is one list view over a model (SidebarTree.h) that stays,
// so a reload redraws only the rows that changed and keeps where it was scrolled. Main thread.

#include "Ostrel/Home/ClientLists.h"
#include "Ostrel/App/WindowHost.h"
#include "Ostrel/UI/Theme.h"

#include <QAbstractButton>
#include <QMenu>
#include <QWidget>

#include <functional>
#include <optional>
#include <set>

class QVBoxLayout;

namespace ostrel::app {

// A clickable row: a tinted symbol, a title and an optional second line.
class SidebarRow : public QAbstractButton {
public:
    SidebarRow(std::string_view icon, const QString& title, const std::optional<QString>& subtitle,
               std::optional<ThemeColor> tint, const QString& help, std::function<void()> action,
               QWidget* parent = nullptr);
    QSize sizeHint() const override;
    ThemeColor iconTint() const { return m_tint; }
    bool hovered() const { return m_hover; }
    bool hasSubtitle() const { return m_hasSubtitle; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    ThemeColor m_tint;
    bool m_hover = false;
    bool m_hasSubtitle = false;
};

// Fills `menu` with a saved client's entries; shared by the sidebar and the client card.
void fillClientMenu(QMenu& menu, WindowHost& host, const data::ClientRow& client, MenuPlace place);

class SidebarTree;

class Sidebar : public QWidget {
public:
    // `pages` are the pages the page host can show; the others are not listed yet.
    Sidebar(WindowHost& host, std::set<Page> pages, QWidget* parent = nullptr);
    void reload();
    SidebarTree* clientTree() const { return m_tree; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void fillTop();
    void fillBottom();
    QMenu* addMenu();
    QMenu* accountMenu();

    WindowHost& m_host;
    std::set<Page> m_pages;
    QVBoxLayout* m_top;
    SidebarTree* m_tree;
    QVBoxLayout* m_bottom;
};

} // namespace ostrel::app

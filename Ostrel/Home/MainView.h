#pragma once
// The main window's content while signed in: the sidebar (240 wide, then a one-pixel rule)
// beside a column of the top strip over the work area. The work area holds the terminal area
// and, while the root state names a page, the page host over it. The terminal area is never
// taken down by navigation: a page only covers it, so sessions keep running and receiving
// output. A page is built afresh each time it is shown. Main thread.

#include "Ostrel/App/WindowHost.h"

#include <QWidget>

#include <functional>
#include <map>
#include <optional>

namespace ostrel::app {

class HomePage;
class Sidebar;

// A page that shows more than it was built with reads it again on every change of the host.
class ReloadingPage {
public:
    virtual ~ReloadingPage() = default;
    virtual void reload() = 0;
};

using PageFactory = std::function<QWidget*(WindowHost& host)>;
using PageViews = std::map<Page, PageFactory>;
// The pages built so far; the sidebar lists these.
PageViews standardPages();

// The row over the work area: the compact favourites, then at the right end the AI tools'
// no-prompts notice and the update button. With none of the three it takes no space.
class TopStrip : public QWidget {
public:
    explicit TopStrip(WindowHost& host, QWidget* parent = nullptr);
    void reload();
    bool drawsSomething() const { return m_visible; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    WindowHost& m_host;
    bool m_visible = false;
};

// The current page on Theme::bg, covering the whole work area.
class PageHost : public QWidget {
public:
    PageHost(Page page, QWidget* view, QWidget* parent = nullptr);
    Page page() const { return m_page; }
    QWidget* view() const { return m_view; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Page m_page;
    QWidget* m_view;
};

class MainView : public QWidget {
public:
    // `terminalArea` is the window's tab area; the main view owns it and never removes it.
    MainView(WindowHost& host, QWidget* terminalArea, PageViews pages = standardPages(), QWidget* parent = nullptr);
    void reload();
    // The tab model's selection changed: leave any page, then give the tab the keyboard.
    void selectedTabChanged();

    Sidebar* sidebar() const { return m_sidebar; }
    // A change of the host waits for its reload on the main queue.
    bool reloadQueued() const { return m_reloadQueued; }
    QWidget* sidebarRule() const { return m_rule; }
    TopStrip* topStrip() const { return m_strip; }
    QWidget* terminalArea() const { return m_terminal; }
    PageHost* pageHost() const { return m_pageHost; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    class WorkArea;
    void showPage();

    WindowHost& m_host;
    PageViews m_pages;
    Sidebar* m_sidebar;
    QWidget* m_rule;
    TopStrip* m_strip;
    WorkArea* m_work;
    QWidget* m_terminal;
    PageHost* m_pageHost = nullptr;
    bool m_reloadQueued = false;
};

// Builds the main window around a main view for `host` and shows it; the window deletes
// itself when closed.
QWidget* showMainWindow(WindowHost& host, QWidget* terminalArea = nullptr, PageViews pages = standardPages());

} // namespace ostrel::app

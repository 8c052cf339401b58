#include "QtApp.h"

#include "Ostrel/App/WorkspaceHost.h"
#include "Ostrel/Home/MainWindow.h"
#include "Ostrel/App/AppState.h"

#include <QPointer>
#include "Ostrel/Home/FavoritesBar.h"
#include "Ostrel/Home/ClientCards.h"
#include "Ostrel/Home/SidebarTree.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/Home/HomePage.h"
#include "Ostrel/Home/MainView.h"
#include "Ostrel/Home/PageFrame.h"
#include "Ostrel/Home/Sidebar.h"
#include "Ostrel/UI/Theme.h"
#include "Ostrel/Home/ClientLists.h"
#include "OstrelAppCore/Team/TeamRights.h"
#include "OstrelPlatform/MainQueue.h"

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QMenu>
#include <map>
#include <set>

#include "testsupport/TempHome.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLayout>
#include <QWindow>
#include <QScreen>

#include <gtest/gtest.h>

using namespace ostrel::app;
namespace test = ostrel::app::test;

namespace {

// The views here carry no meta-object of their own, so findChildren<T> cannot tell them apart.
template <class T> QList<T*> all(const QWidget& root)
{
    QList<T*> out;
    for (auto* child : root.findChildren<QWidget*>())
        if (auto* typed = dynamic_cast<T*>(child))
            out << typed;
    return out;
}

// What the labels show, then what the list views draw, each in its order.
QStringList texts(const QWidget& root)
{
    QStringList out;
    for (const auto* label : root.findChildren<ThemedLabel*>())
        if (label->isVisibleTo(&root))
            out << label->text();
    for (const auto* view : root.findChildren<QAbstractItemView*>())
        if (view->isVisibleTo(&root))
            for (int row = 0; row < view->model()->rowCount(); ++row)
                out << view->model()->index(row, 0).data().toString();
    return out;
}

// The names on the client cards under `root`, in order.
std::vector<std::string> cardNames(const QWidget& root)
{
    std::vector<std::string> out;
    for (const auto* view : all<ClientCardsView>(root))
        for (const auto& row : view->rows()->rows())
            if (const auto* card = std::get_if<HomeRow::Card>(&row.item))
                out.push_back(card->face->line.name);
    return out;
}

class MainWindow : public testing::Test {
protected:
    MainWindow()
    {
        test::qtApp();
        ThemeController::apply("dark");
        host = WorkspaceHost::startDemo(folder.path());
        host->m_shells = {{"bash", "Bash"}};
    }

    // Runs what the views queued (their reloads, the showing of new children, and what those
    // queue in turn) until nothing is left waiting.
    void settle()
    {
        for (int turn = 0; turn < 1000; ++turn) {
            const bool handled = QCoreApplication::eventDispatcher()->processEvents(QEventLoop::AllEvents);
            const bool drained = ostrel::platform::MainQueue::drain() > 0;
            bool queued = false;
            for (auto* widget : QApplication::allWidgets())
                if (auto* view = dynamic_cast<MainView*>(widget); view && view->reloadQueued())
                    queued = true;
            if (!handled && !drained && !queued)
                return;
        }
        ADD_FAILURE() << "the views kept queueing work";
    }

    ostrel::testsupport::TempDir folder{"ostrel-mainview"};
    std::unique_ptr<WorkspaceHost> host;
};

} // namespace

TEST_F(MainWindow, DemoHomeShowsTheSeededClientsInFolderOrder)
{
    MainView view(*host, nullptr);
    view.resize(1200, 760);
    view.show();
    settle();
    ASSERT_TRUE(view.pageHost());
    auto* home = dynamic_cast<HomePage*>(view.pageHost()->view());
    ASSERT_TRUE(home);
    ASSERT_EQ(cardNames(*home).size(), 3u);
    const auto shown = texts(*home);
    EXPECT_TRUE(shown.contains("SERVERS"));
    EXPECT_TRUE(shown.contains("NO FOLDER"));
    EXPECT_TRUE(shown.contains("PINNED"));
    EXPECT_TRUE(shown.contains("Clients"));
    EXPECT_EQ(all<FavoriteChip>(*home).size(), 1);
    // The compact favourites in the top strip, since there is a favourite.
    EXPECT_TRUE(view.topStrip()->drawsSomething());

    // The sidebar: only built pages are listed; the tree under its folder; this computer's shells.
    const auto sidebar = texts(*view.sidebar());
    EXPECT_TRUE(sidebar.contains("Home"));
    EXPECT_TRUE(sidebar.contains("Snippets"));
    EXPECT_FALSE(sidebar.contains("Audit"));
    EXPECT_TRUE(sidebar.contains("Demo organisation"));
    EXPECT_TRUE(sidebar.contains("Owner"));
    EXPECT_TRUE(sidebar.contains("Servers"));
    EXPECT_TRUE(sidebar.contains("web-01"));
    EXPECT_TRUE(sidebar.contains("THIS COMPUTER"));
    EXPECT_TRUE(sidebar.contains("Bash"));
    EXPECT_LT(sidebar.indexOf("NAS"), sidebar.indexOf("Servers"));   // unfiled first
}

TEST_F(MainWindow, FilterKeepsItsTextAndSaysWhenNothingMatches)
{
    MainView view(*host, nullptr);
    view.resize(1200, 760);
    view.show();
    settle();
    auto* home = dynamic_cast<HomePage*>(view.pageHost()->view());
    ASSERT_TRUE(home);
    home->setFilter("  zzz ");
    settle();
    EXPECT_TRUE(texts(*home).contains("No client matches \"zzz\"."));
    EXPECT_TRUE(cardNames(*home).empty());
    home->setFilter("10.0.0");
    settle();
    EXPECT_EQ(cardNames(*home), std::vector<std::string>{"db-01"});
    // A vault change redraws the page and keeps the filter.
    host->workspace()->addFolder("Lab", std::nullopt);
    settle();
    EXPECT_EQ(home->filter(), "10.0.0");
    EXPECT_EQ(cardNames(*home), std::vector<std::string>{"db-01"});
}

TEST_F(MainWindow, SelectingATabReturnsToTheTerminalAreaAndFocusesIt)
{
    auto* terminal = new QWidget;
    MainView view(*host, terminal);
    view.resize(1000, 700);
    view.show();
    settle();
    ASSERT_TRUE(view.pageHost());
    EXPECT_TRUE(terminal->testAttribute(Qt::WA_TransparentForMouseEvents));
    view.selectedTabChanged();
    settle();
    EXPECT_FALSE(host->page());
    EXPECT_FALSE(view.pageHost());
    EXPECT_EQ(view.terminalArea(), terminal);   // the same terminal area, never rebuilt
    EXPECT_FALSE(terminal->testAttribute(Qt::WA_TransparentForMouseEvents));
    host->setPage(Page::Home);
    settle();
    EXPECT_TRUE(view.pageHost());
    EXPECT_EQ(terminal->parentWidget(), view.pageHost()->parentWidget());
}

TEST_F(MainWindow, FocusIsHandedOverAfterTheSelectionChange)
{
    MainView view(*host, nullptr);
    int focused = 0;
    std::optional<Page> pageWhenFocused = Page::Settings;
    host->focusTab = [&] {
        ++focused;
        pageWhenFocused = host->page();
    };
    view.selectedTabChanged();
    EXPECT_EQ(focused, 0);   // later, on the main queue
    EXPECT_FALSE(host->page());
    ASSERT_TRUE(test::waitFor([&] { return focused == 1; }));
    EXPECT_FALSE(pageWhenFocused);
}

TEST_F(MainWindow, PageFrameLeavesNoGapForAnEmptySubtitle)
{
    PageFrame bare(QStringLiteral("Clients"), QString(), nullptr, nullptr);
    PageFrame titled(QStringLiteral("Clients"), QStringLiteral("All of them"), nullptr, nullptr);
    bare.resize(600, 300);
    titled.resize(600, 300);
    bare.layout()->activate();
    titled.layout()->activate();
    EXPECT_FALSE(bare.subtitleLabel());
    ASSERT_TRUE(titled.subtitleLabel());
    EXPECT_EQ(bare.header()->sizeHint().height(), bare.titleLabel()->sizeHint().height() + 34);
    EXPECT_GT(titled.header()->sizeHint().height(), bare.header()->sizeHint().height());
    EXPECT_EQ(bare.rule()->width(), 600);
}

// The demo's home page as a real window, opened as the application opens it; the picture is
// kept for a person to look at.
TEST_F(MainWindow, DemoHomeOnAScreen)
{
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    const auto app = AppState::make({"ostrel", "--demo"});
    QPointer<QWidget> window = showMainWindow(app);
    ASSERT_TRUE(test::waitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
    ASSERT_TRUE(test::waitFor([&] { return cardNames(*window).size() == 3; }));
    settle();
    const QImage shot = window->screen()->grabWindow(window->winId()).toImage();
    QDir().mkpath(OSTREL_TEST_ARTIFACTS);
    EXPECT_TRUE(shot.save(QStringLiteral(OSTREL_TEST_ARTIFACTS "/demo-home.png")));
    EXPECT_EQ(shot.pixelColor(600, 700).rgb(), Theme::bg().rgb());
    window->close();
    EXPECT_TRUE(test::waitFor([&] { return window.isNull(); }));
}

TEST_F(MainWindow, OpensOverTheRootStateAndClosesCleanly)
{
    const auto app = AppState::make({"ostrel", "--demo"});
    QPointer<QWidget> window = showMainWindow(app);
    EXPECT_EQ(window->objectName(), "main");
    ASSERT_TRUE(test::waitFor([&] { return cardNames(*window).size() == 3; }));
    app->page.set(std::nullopt);   // the terminal area
    ASSERT_TRUE(test::waitFor([&] { return cardNames(*window).empty(); }));
    window->close();
    EXPECT_TRUE(test::waitFor([&] { return window.isNull(); }));
    app->page.set(Page::Home);   // the window's host is gone and hears nothing
}

namespace {

// The demo host with the values a test sets: the sidebar switch, an update, the notice.
class TunedHost : public WorkspaceHost {
public:
    using WorkspaceHost::WorkspaceHost;
    bool sidebarShown() const override { return sidebar; }
    std::optional<UpdateNotice> update() const override { return available; }
    std::string noPromptNotice() const override { return notice; }
    bool sidebar = true;
    std::optional<UpdateNotice> available;
    std::string notice;
};

QStringList buttonTexts(const QWidget& root)
{
    QStringList out;
    for (const auto* button : root.findChildren<QAbstractButton*>())
        if (button->isVisibleTo(&root) && !button->text().isEmpty())
            out << button->text();
    return out;
}

} // namespace

TEST_F(MainWindow, WithoutAVaultTheTreeSaysSoAndTheStripTakesNoSpace)
{
    TunedHost bare(WorkspaceHost::SignedIn{});
    bare.m_shells = {{"zsh", "Zsh"}};
    MainView view(bare, nullptr);
    view.resize(1000, 700);
    view.show();
    settle();
    const auto sidebar = texts(*view.sidebar());
    EXPECT_TRUE(sidebar.contains("No saved clients yet. Use + to add one."));
    EXPECT_LT(sidebar.indexOf("No saved clients yet. Use + to add one."), sidebar.indexOf("THIS COMPUTER"));
    EXPECT_TRUE(sidebar.contains("Zsh"));
    EXPECT_FALSE(view.topStrip()->drawsSomething());
    EXPECT_FALSE(view.topStrip()->isVisible());
    EXPECT_EQ(view.terminalArea()->parentWidget()->y(), 0);   // the work area reaches the top
    auto* home = dynamic_cast<HomePage*>(view.pageHost()->view());
    ASSERT_TRUE(home);
    EXPECT_TRUE(texts(*home).contains("No clients yet. Create one with \"New client\"."));
    // Buttons whose target is missing do nothing.
    for (auto* button : home->findChildren<QAbstractButton*>())
        if (button->text() == "New client")
            button->click();
    EXPECT_EQ(bare.page(), Page::Home);

    // Only an update: the strip shows that button alone.
    bare.available = UpdateNotice{"2.4.1", ""};
    bare.notify();
    settle();
    EXPECT_TRUE(view.topStrip()->drawsSomething());
    EXPECT_EQ(buttonTexts(*view.topStrip()), QStringList{"Update 2.4.1"});
    EXPECT_TRUE(texts(*home).contains("Ostrel 2.4.1 is available."));
}

TEST_F(MainWindow, StripOrderAndTheNoticeOpensSettings)
{
    TunedHost tuned(WorkspaceHost::signInDemo(folder / "tuned"));
    tuned.available = UpdateNotice{"3.0", "Faster."};
    tuned.notice = "AI tools: no prompts until you sign out";
    MainView view(tuned, nullptr);
    view.resize(1000, 700);
    view.show();
    settle();
    EXPECT_EQ(buttonTexts(*view.topStrip()).mid(1),
              (QStringList{"AI tools: no prompts until you sign out", "Update 3.0"}));   // after the chip
    for (auto* button : view.topStrip()->findChildren<QAbstractButton*>())
        if (button->text().startsWith("AI tools"))
            button->click();
    settle();
    EXPECT_EQ(tuned.page(), Page::Settings);
    ASSERT_TRUE(view.pageHost());
    EXPECT_EQ(view.pageHost()->page(), Page::Settings);

    // Hiding the sidebar removes its rule too.
    tuned.sidebar = false;
    tuned.notify();
    settle();
    EXPECT_FALSE(view.sidebar()->isVisible());
    EXPECT_FALSE(view.sidebarRule()->isVisible());
    EXPECT_EQ(view.topStrip()->width(), view.width());
}

namespace {

// An organisation's policy that shares every client and grants only the rights listed.
class Policy : public ostrel::core::TeamRights {
public:
    explicit Policy(std::set<std::string> rights) : m_rights(std::move(rights)) {}
    ostrel::data::Guid orgId() const override { return m_org; }
    bool isMember() const override { return true; }
    bool isReadOnly() const override { return false; }
    bool canUseShared(std::string_view, const ostrel::data::Guid&, std::string_view right) const override
    {
        return m_rights.count(std::string(right)) > 0;
    }
    bool grants(std::string_view, const ostrel::data::Guid&) const override { return true; }

private:
    ostrel::data::Guid m_org = ostrel::data::Guid::random();
    std::set<std::string> m_rights;
};

} // namespace

TEST_F(MainWindow, SharedClientsFollowThePolicyInEveryMenu)
{
    const auto client = host->workspace()->clients().front();
    const auto enabled = [&](MenuPlace place) {
        std::map<std::string, bool> out;
        for (const auto& entry : clientMenu(client, {}, host->workspace(), place))
            if (!entry.title.empty())
                out[entry.title] = entry.enabled;
        return out;
    };
    EXPECT_TRUE(enabled(MenuPlace::Card).at("Edit\u2026"));   // no team services: all enabled
    host->workspace()->team = std::make_shared<Policy>(std::set<std::string>{"edit"});
    for (const auto place : {MenuPlace::Card, MenuPlace::Sidebar}) {
        const auto entries = enabled(place);
        EXPECT_TRUE(entries.at("Connect"));
        EXPECT_TRUE(entries.at("Edit\u2026"));
        EXPECT_FALSE(entries.at("Delete\u2026"));
    }
    host->workspace()->team = std::make_shared<Policy>(std::set<std::string>{});
    QMenu menu;
    fillClientMenu(menu, *host, client, MenuPlace::Card);
    QStringList disabled;
    for (const auto* action : menu.actions())
        if (!action->isSeparator() && !action->isEnabled())
            disabled << action->text();
    EXPECT_EQ(disabled, (QStringList{"Edit\u2026", "Delete\u2026"}));
}

namespace {

// The hookup service's side of the offer, as the banner uses it.
class FakeOffer : public AiOfferSource {
public:
    bool hasOffer() const override { return !tools.empty(); }
    std::string offerText() const override { return "Claude Code and Codex are on this computer. Let them use your saved hosts?"; }
    std::optional<std::string> offerOutcome() const override { return result; }
    void acceptOffer() override
    {
        result = "Connected. Claude Code: restart it. Codex: could not write its settings.";
        tools.clear();
        host->notify();
    }
    void closeOffer() override
    {
        ++closed;
        result.reset();
        tools.clear();
        host->notify();
    }
    std::vector<std::string> tools{"Claude Code", "Codex"};
    std::optional<std::string> result;
    int closed = 0;
    WorkspaceHost* host = nullptr;
};

class OfferingHost : public WorkspaceHost {
public:
    using WorkspaceHost::WorkspaceHost;
    AiOfferSource* aiOffer() const override { return source; }
    AiOfferSource* source = nullptr;
};

void click(QWidget& root, const QString& text)
{
    for (auto* button : root.findChildren<QAbstractButton*>())
        if (button->isVisibleTo(&root) && button->text() == text) {
            button->click();
            return;
        }
    ADD_FAILURE() << "no button " << text.toStdString();
}

} // namespace

TEST_F(MainWindow, AiToolsOfferShowsOnlyWithTheServiceAVaultAndToolsOn)
{
    FakeOffer offer;
    OfferingHost offering(WorkspaceHost::signInDemo(folder / "offer"));
    offer.host = &offering;
    EXPECT_EQ(offerCard(&offer, nullptr), OfferCard::None);           // no vault open
    EXPECT_EQ(offerCard(nullptr, offering.workspace()), OfferCard::None);   // no service
    EXPECT_EQ(offerCard(&offer, offering.workspace()), OfferCard::Offer);
    offering.workspace()->setSetting("mcp.enabled", "off");
    EXPECT_EQ(offerCard(&offer, offering.workspace()), OfferCard::None);
    offering.workspace()->setSetting("mcp.enabled", "on");

    offering.source = &offer;
    MainView view(offering, nullptr);
    view.resize(1100, 700);
    view.show();
    settle();
    auto* home = dynamic_cast<HomePage*>(view.pageHost()->view());
    ASSERT_TRUE(home);
    EXPECT_TRUE(texts(*home).contains(QString::fromStdString(offer.offerText())));
    click(*home, "Connect");
    settle();
    EXPECT_TRUE(texts(*home).contains(QString::fromStdString(*offer.result)));
    click(*home, "OK");
    settle();
    EXPECT_EQ(offer.closed, 1);
    EXPECT_FALSE(texts(*home).join("\n").contains("Connected."));

    // "Not now" answers it too.
    offer.tools = {"Codex"};
    offering.notify();
    settle();
    click(*home, "Not now");
    settle();
    EXPECT_EQ(offer.closed, 2);
    EXPECT_FALSE(texts(*home).contains(QString::fromStdString(offer.offerText())));
}

// Ten thousand saved clients through the real root state and window: the sidebar, the home page
// and the search draw them from models, so what is built does not grow with the inventory.

#include "ComposedApp.h"

#include "Ostrel/Home/ClientCards.h"
#include "Ostrel/Home/HomePage.h"
#include "Ostrel/Home/MainView.h"
#include "Ostrel/Home/SidebarTree.h"

#include <QWidget>

namespace ostrel::app::test {

namespace {

constexpr int Fleet = 10000;

std::vector<core::ClientDraft> fleet(int count, const std::vector<data::Folder>& folders)
{
    std::vector<core::ClientDraft> drafts;
    drafts.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        core::ClientDraft draft;
        draft.name = "h" + std::to_string(i);
        draft.protocolName = "ssh";
        draft.host = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        draft.username = "admin";
        if (!folders.empty() && i % 3 == 0)
            draft.folderId = folders[static_cast<size_t>(i) % folders.size()].id;
        drafts.push_back(std::move(draft));
    }
    return drafts;
}

int widgetsUnder(const QWidget& root)
{
    return static_cast<int>(root.findChildren<QWidget*>().size());
}

// What a model told its views, from the moment this is made.
struct Told {
    explicit Told(QAbstractItemModel* model)
    {
        m_heard = {QObject::connect(model, &QAbstractItemModel::dataChanged, model,
                                    [this](const QModelIndex& from, const QModelIndex& to) {
                                        changed.push_back({from.row(), to.row()});
                                    }),
                   QObject::connect(model, &QAbstractItemModel::rowsInserted, model,
                                    [this](const QModelIndex&, int from, int to) { inserted.push_back({from, to}); }),
                   QObject::connect(model, &QAbstractItemModel::rowsRemoved, model,
                                    [this](const QModelIndex&, int from, int to) { removed.push_back({from, to}); }),
                   QObject::connect(model, &QAbstractItemModel::modelReset, model, [this] { ++resets; })};
    }
    ~Told()
    {
        for (const auto& connection : m_heard)
            QObject::disconnect(connection);
    }
    using Span = std::pair<int, int>;
    std::vector<Span> changed, inserted, removed;
    int resets = 0;

private:
    std::vector<QMetaObject::Connection> m_heard;
};

class LargeInventory : public ComposedApp {
protected:
    MainView* mainView() const
    {
        const auto views = all<MainView>(*windowed.window);
        return views.isEmpty() ? nullptr : views.front();
    }
    // The main view once its queued reload has run.
    MainView* settledView()
    {
        MainView* view = nullptr;
        waitFor([&] { return (view = mainView()) && !view->reloadQueued(); });
        waitFor([] { return false; }, std::chrono::milliseconds(50));
        return view;
    }
};

} // namespace

// A widget per client made the window build 10,000 rows and 10,000 cards (and 2 GB) after an
// import, and again on every page change.
TEST_F(LargeInventory, TenThousandClientsMakeNoWidgetPerClient)
{
    signIn();
    auto* workspace = app->workspace.get().get();
    std::vector<data::Folder> folders;
    for (int i = 0; i < 20; ++i)
        folders.push_back(workspace->addFolder("Rack " + std::to_string(i), std::nullopt));
    workspace->saveNewClients(fleet(3, folders));
    app->page.set(Page::Home);
    MainView* view = settledView();
    ASSERT_TRUE(view && view->pageHost());
    const int sidebarBefore = widgetsUnder(*view->sidebar());
    const int homeBefore = widgetsUnder(*view->pageHost());

    workspace->saveNewClients(fleet(Fleet, folders));
    view = settledView();
    ASSERT_TRUE(view && view->pageHost());
    EXPECT_LT(widgetsUnder(*view->sidebar()) - sidebarBefore, 50);
    EXPECT_LT(widgetsUnder(*view->pageHost()) - homeBefore, 50);

    // A page change and back builds the page anew, with as few.
    app->page.set(Page::Snippets);
    settledView();
    app->page.set(Page::Home);
    view = settledView();
    ASSERT_TRUE(view && view->pageHost());
    EXPECT_LT(widgetsUnder(*view->pageHost()) - homeBefore, 50);
}

// One client's edit among ten thousand redraws that client's row in the sidebar and its card,
// and adding or deleting one moves only that row: nothing is rebuilt or reset.
TEST_F(LargeInventory, OneClientsChangeTellsTheViewsOfThatRowAlone)
{
    signIn();
    auto* workspace = app->workspace.get().get();
    const auto folder = workspace->addFolder("Rack", std::nullopt);
    const auto saved = workspace->saveNewClients(fleet(Fleet, {folder}));
    app->page.set(Page::Home);
    MainView* view = settledView();
    ASSERT_TRUE(view && view->pageHost());
    auto* home = dynamic_cast<HomePage*>(view->pageHost()->view());
    ASSERT_TRUE(home && home->cards());
    SidebarTreeModel* tree = view->sidebar()->clientTree()->rows();
    ClientCardsModel* cards = home->cards()->rows();
    const int treeRows = tree->rowCount();
    const int cardRows = cards->rowCount();

    // An edit of the client in the middle.
    const auto& edited = saved[5000];
    const QModelIndex treeRow = view->sidebar()->clientTree()->indexOfClient(edited.id);
    const QModelIndex cardRow = home->cards()->indexOfClient(edited.id);
    ASSERT_TRUE(treeRow.isValid() && cardRow.isValid());
    {
        Told toldTree(tree), toldCards(cards);
        core::ClientDraft draft;
        draft.id = edited.id;
        draft.name = "renamed";
        draft.protocolName = edited.protocol;
        draft.host = edited.host;
        draft.username = edited.username;
        draft.folderId = edited.folderId;
        workspace->saveClient(draft);
        settledView();
        EXPECT_EQ(toldTree.changed, (std::vector<Told::Span>{{treeRow.row(), treeRow.row()}}));
        EXPECT_EQ(toldCards.changed, (std::vector<Told::Span>{{cardRow.row(), cardRow.row()}}));
        for (const Told* told : {&toldTree, &toldCards}) {
            EXPECT_TRUE(told->inserted.empty());
            EXPECT_TRUE(told->removed.empty());
            EXPECT_EQ(told->resets, 0);
        }
        EXPECT_EQ(treeRow.data().toString(), "renamed");
        EXPECT_EQ(cardRow.data().toString(), "renamed");
    }

    // A new client comes in as one row; deleting it takes one row out.
    {
        Told toldTree(tree), toldCards(cards);
        auto added = workspace->saveNewClients(fleet(1, {}));
        settledView();
        EXPECT_EQ(toldTree.inserted.size(), 1u);
        EXPECT_EQ(toldCards.inserted.size(), 1u);
        EXPECT_EQ(tree->rowCount(), treeRows + 1);
        EXPECT_EQ(cards->rowCount(), cardRows + 1);
        workspace->deleteClient(added.front());
        settledView();
        EXPECT_EQ(toldTree.removed.size(), 1u);
        EXPECT_EQ(toldCards.removed.size(), 1u);
        EXPECT_EQ(tree->rowCount(), treeRows);
        EXPECT_TRUE(toldTree.changed.empty());
        EXPECT_EQ(toldTree.resets + toldCards.resets, 0);
    }

    // A page change and back finds the page's cards as they were, the sidebar untouched.
    {
        Told toldTree(tree);
        app->page.set(Page::Snippets);
        settledView();
        app->page.set(Page::Home);
        view = settledView();
        EXPECT_TRUE(toldTree.changed.empty() && toldTree.inserted.empty() && toldTree.removed.empty());
        home = dynamic_cast<HomePage*>(view->pageHost()->view());
        ASSERT_TRUE(home && home->cards());
        EXPECT_EQ(home->cards()->rows()->rowCount(), cardRows);
    }
}

// Every page, the window around it included, with ten thousand clients, snippets and trusted
// host keys builds about what it builds with three: a page that made a widget for each of
// them (the snippets' cards did) fails here whichever page it is.
TEST_F(LargeInventory, NoPageMakesAWidgetPerClientSnippetOrKey)
{
    signIn();
    auto* workspace = app->workspace.get().get();
    const auto fill = [&](int count) {
        const auto store = workspace->session().vault();
        {
            auto gate = store->lock();
            auto data = store->data();
            data->snippets.clear();
            data->knownHosts.clear();
            for (int i = 0; i < count; ++i) {
                data::SnippetRow snippet;
                snippet.id = data::Guid::random();
                snippet.name = "s" + std::to_string(i);
                snippet.body = "systemctl status unit-" + std::to_string(i);
                snippet.description = i % 2 ? "about it" : "";
                data->snippets.push_back(std::move(snippet));
                data->knownHosts.push_back(
                    {data::Guid::random(), "k" + std::to_string(i) + ".example", 22, "ssh-ed25519", std::to_string(i)});
            }
        }
        workspace->saveNewClients(fleet(count - int(workspace->clients().size()), {}));
    };
    const auto widgetsOn = [&](Page page) {
        app->page.set(page);
        settledView();
        return widgetsUnder(*windowed.window);
    };
    const std::vector<Page> pages{Page::Home,   Page::Snippets, Page::Accounts, Page::Transfer, Page::Scanner,
                                  Page::People, Page::Audit,    Page::Models,   Page::Settings};
    fill(3);
    std::vector<int> few;
    for (const Page page : pages)
        few.push_back(widgetsOn(page));
    fill(Fleet);
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(int(pages[i])));
        EXPECT_LT(widgetsOn(pages[i]) - few[i], 50);
    }
}

} // namespace ostrel::app::test

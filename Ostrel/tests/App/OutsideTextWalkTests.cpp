// Text from others on every page and in every dialog of the running application. Names that are
// markup (an image whose file the test watches, bold text, a table) come in where others write
// them: clients, folders, tunnels, snippets, accounts, history, audit rows of an AI tool, a
// server's file names and its sign-in questions, an organisation and its members. Then every
// window is laid out and painted, every tool tip of a widget or of an item on screen is shown as
// a hover shows it, and every label and item is read: none may be drawn as markup, and the
// watched image is never read.

#include "ComposedApp.h"
#include "OutsideText.h"

#include "Ostrel/Files/FileListView.h"
#include "Ostrel/Files/FilesPanelView.h"
#include "Ostrel/Files/FilesService.h"
#include "Ostrel/Files/ReplaceQuestion.h"
#include "Ostrel/Home/MainView.h"
#include "Ostrel/People/PeopleModel.h"
#include "Ostrel/UI/AlertDialog.h"
#include "OstrelPlatform/Files.h"

#include "testsupport/Backend.h"
#include "testsupport/Keyring.h"
#include "testsupport/TempHome.h"

#include <QLineEdit>
#include <QMimeData>
#include <QProgressDialog>
#include <QTimer>

#include <set>

namespace ostrel::app::test {
namespace {

const QString Planted = QStringLiteral("<img");

// Shows each alert as the application does, walks it and cancels it.
class WalkedAlerts : public AlertPresenter {
public:
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        AlertDialog dialog(alert, Activity::Active);
        dialog.show();
        QCoreApplication::processEvents();
        roads << richRoads(Planted);
        titles.push_back(alert.messageText);
        return {};
    }
    QStringList roads;
    std::vector<std::string> titles;
};

class OutsideTextWalk : public ComposedApp {
protected:
    OutsideTextWalk()
    {
        platform::Files::writeAtomic(picture, std::string("\x89PNG\r\n\x1a\n", 8));
        watch = std::make_unique<OpenWatch>(picture);
    }

    // An image, a table and bold text: what each planted name begins with.
    std::string markup() const { return image() + "<table><tr><td><b>x</b></td></tr></table>"; }
    // The image alone, for names the backend bounds to a hundred characters.
    std::string image() const { return "<img src=\"" + picture.string() + "\">"; }
    // The same for a file name, which holds no "/": markup reads "&#47;" as one.
    std::string fileMarkup() const
    {
        std::string out = markup();
        for (size_t at = 0; (at = out.find('/', at)) != std::string::npos;)
            out.replace(at, 1, "&#47;");
        return out;
    }

    // Every road of the windows on screen that drew a planted name as markup, and whether the
    // image was read since the last look, each told under `stage`.
    void expectPlain(const std::string& stage)
    {
        for (const auto& road : richRoads(Planted))
            ADD_FAILURE() << stage << ": " << road.toStdString();
        EXPECT_FALSE(watch->opened()) << stage << ": the image a planted name names was read";
    }

    // Whether a label, a tool tip or an item under `root` holds a planted name: the walk saw
    // what it was meant to see there.
    static bool showsPlanted(QWidget& root)
    {
        for (auto* widget : root.findChildren<QWidget*>()) {
            const auto* label = qobject_cast<QLabel*>(widget);
            const auto* field = qobject_cast<QLineEdit*>(widget);
            if (widget->isVisible()
                && ((label && label->text().contains(Planted)) || (field && field->text().contains(Planted))
                    || widget->toolTip().contains(Planted)))
                return true;
            if (auto* view = qobject_cast<QAbstractItemView*>(widget); view && view->isVisible() && view->model())
                for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row)
                    for (int column = 0; column < view->model()->columnCount(view->rootIndex()); ++column)
                        for (const int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole)})
                            if (view->model()->index(row, column, view->rootIndex()).data(role).toString().contains(Planted))
                                return true;
        }
        return false;
    }

    // The page the main window shows.
    QWidget* shownPage() const
    {
        const auto views = all<MainView>(*windowed.window);
        return views.isEmpty() ? nullptr : views.front()->pageHost();
    }

    // Runs `open` from the event loop; once a new window shows, walks every window under
    // `stage` and closes the new one.
    void walkWindowFrom(const std::function<void()>& open, const std::string& stage)
    {
        QSet<QWidget*> before;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->isVisible())
                before.insert(widget);
        bool walked = false;
        QTimer look;
        look.setInterval(20);
        QObject::connect(&look, &QTimer::timeout, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (!widget->isVisible() || before.contains(widget) || qobject_cast<QMenu*>(widget)
                    || widget->inherits("QTipLabel"))
                    continue;
                look.stop();
                EXPECT_TRUE(showsPlanted(*widget)) << stage;
                expectPlain(stage);
                walked = true;
                if (auto* dialog = qobject_cast<QDialog*>(widget))
                    dialog->reject();
                else
                    widget->close();
                return;
            }
        });
        look.start();
        QTimer::singleShot(0, [&] { open(); });
        EXPECT_TRUE(waitFor([&] { return walked; }, 20s)) << stage << ": no window opened";
        app->sheet.set(std::nullopt);
        app->clientDialog.set(nullptr);
    }

    void walkPages(const std::string& stage, const std::set<Page>& filled)
    {
        for (const auto& [page, make] : standardPages()) {
            app->page.set(page);
            waitFor([] { return false; }, 100ms);
            if (filled.contains(page)) {
                EXPECT_TRUE(shownPage() && showsPlanted(*shownPage())) << stage << " page " << int(page);
            }
            expectPlain(stage + " page " + std::to_string(int(page)));
        }
        app->page.set(Page::Home);
    }

    testsupport::TempDir folder{"ostrel-walk"};
    const fs::path picture = folder.path() / "picture.png";
    std::unique_ptr<OpenWatch> watch;
};

// A folder both this process and the sshd fixture's account may write in.
struct SharedFolder {
    testsupport::TempDir dir{"ostrel-walk-files"};
    SharedFolder() { fs::permissions(dir.path(), fs::perms::all); }
    std::string path() const { return dir.path().string(); }
};

TEST_F(OutsideTextWalk, EveryPageAndDialogShowsWhatOthersWroteAsTyped)
{
    signIn();
    ASSERT_TRUE(watch->valid());
    auto& workspace = *app->workspace.get();
    const std::string name = markup();
    const auto servers = workspace.addFolder(name + "Servers", std::nullopt);
    core::ClientDraft draft;
    draft.name = name + "web";
    draft.protocolName = "ssh";
    draft.host = "127.0.0.1";
    draft.username = "deploy";
    draft.folderId = servers.id;
    draft.options.tunnels = {data::TunnelSpec{"local", "127.0.0.1", 8080, name + "db", 5432, false}};
    const auto web = save(draft);
    const auto files = sshClient(name + "files");
    workspace.saveSnippet(std::nullopt, name + "deploy", "echo '" + name + "'", name + "what it does");
    core::AccountDraft account;
    account.service = "github";
    account.label = name + "work";
    account.username = name + "user";
    workspace.saveAccount(account);
    workspace.addHistory(web.id, "echo '" + name + "'", 0);
    workspace.pin("client", web.id, name + "pinned", std::nullopt, std::nullopt, std::nullopt);
    // What an AI tool leaves in the audit log: the command it sent, the name it gives itself,
    // a question's title.
    workspace.audit("ai", "mcp.run", name + "web",
                    data::JSONValue::obj({{"command", data::JSONValue("echo '" + name + "'")},
                                          {"tool", data::JSONValue(name + "tool")},
                                          {"exit", data::JSONValue(0)}}));
    workspace.audit("ai", "mcp.deny", std::nullopt,
                    data::JSONValue::obj({{"title", data::JSONValue("Let " + name + " run a command?")},
                                          {"tool", data::JSONValue(name + "tool")}}));
    waitFor([] { return false; }, 200ms);
    expectPlain("home");
    walkPages("filled", {Page::Home, Page::Snippets, Page::Accounts, Page::Audit});

    // The client's own sheets and dialog.
    walkWindowFrom([&] { app->edit(web); }, "client dialog");
    for (const auto& action : app->clientActions)
        if (action.title == "Tunnels\u2026" || action.title == "Show QR code\u2026" || action.title == "Appearance\u2026")
            walkWindowFrom([&] { action.run(web); }, action.title);

    // A server's file names in its files window, and a drag of one out of it: the copy's
    // progress window names the file.
    SharedFolder remote;
    const std::string fileName = fileMarkup() + "report";
    std::ofstream(remote.dir.path() / fileName) << "a,b\n";
    fs::create_directory(remote.dir.path() / (fileMarkup() + "logs"));
    app->files()->openWindow(files);
    auto* window = app->files()->window(files.id);
    ASSERT_TRUE(window);
    auto* body = window->findChild<FilesPanelBody*>();
    ASSERT_TRUE(body);
    auto& list = *body->model()->list;
    ASSERT_TRUE(waitFor([&] { return list.fs.get() && !list.loading.get(); }, 30s)) << list.status.get();
    list.go(remote.path(), Record::Yes);
    ASSERT_TRUE(waitFor([&] { return list.current.get() == remote.path() && !list.loading.get(); }, 30s));
    ASSERT_EQ(list.entries->size(), 2u);
    EXPECT_TRUE(showsPlanted(*window));
    expectPlain("files window");
    const RemoteFileEntry* dragged = nullptr;
    for (const auto& entry : list.entries.get())
        if (!entry.isDirectory)
            dragged = &entry;
    ASSERT_TRUE(dragged);
    std::unique_ptr<QMimeData> carried(body->list()->table()->dragData(*dragged));
    QStringList progressRoads;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (qobject_cast<QProgressDialog*>(top))
                for (const auto* label : top->findChildren<QLabel*>())
                    if (readsRich(*label) && label->text().contains(Planted))
                        progressRoads << QStringLiteral("progress label: ") + label->text();
    });
    look.start(1);
    const auto urls = carried->urls();
    look.stop();
    ASSERT_EQ(urls.size(), 1);
    EXPECT_TRUE(fs::exists(urls.front().toLocalFile().toStdString()));
    for (const auto& road : progressRoads)
        ADD_FAILURE() << "drag: " << road.toStdString();
    EXPECT_FALSE(watch->opened()) << "drag: the image a planted file name names was read";
    window->close();

    // A server's sign-in questions and the copy's "Already exists", as the application shows them.
    const auto alerts = std::make_shared<WalkedAlerts>();
    Prompts::setPresenter(alerts);
    Prompts::answer(name + "files", name + "Your token:", {{name + "Password:", false}, {name + "Code:", true}});
    askToReplace(fileName);
    Prompts::setPresenter(this->alerts);
    EXPECT_EQ(alerts->titles.size(), 2u);
    for (const auto& road : alerts->roads)
        ADD_FAILURE() << "alert: " << road.toStdString();
    EXPECT_FALSE(watch->opened()) << "alerts: the image was read";
}

// An organisation on the backend stand-in named in markup, with members, a group, a role and an
// invitation named so: the People page, the team's own card and the audit page of an owner.
TEST_F(OutsideTextWalk, AnOrganisationAndItsMembersNamedInMarkupShowAsTyped)
{
    testsupport::Keyring::running();
    testsupport::Backend backend;
    const std::string name = image();
    std::function<void()> finish;
    ASSERT_NO_FATAL_FAILURE(startAsOwner(backend, name + "Org", finish));
    backend.createUser("mallory@example.test", "correct horse battery staple", true,
                       data::JSONValue::obj({{"display_name", data::JSONValue(name + "Mallory")}}).text());
    const auto quoted = [](const std::string& text) { return data::JSONValue(text).text(); };
    backend.sql("update public.profiles set display_name = %s where email = 'mallory@example.test'",
                "[" + quoted(name + "Mallory") + "]");
    backend.sql("insert into public.org_members (org_id, user_id, role) select o.id, p.user_id, 'operator' "
                "from public.orgs o, public.profiles p where p.email = 'mallory@example.test'");
    backend.sql("insert into public.groups (org_id, name) select id, %s from public.orgs", "[" + quoted(name + "Ops") + "]");
    backend.sql("insert into public.org_roles (org_id, name, base) select id, %s, 'operator' from public.orgs",
                "[" + quoted(name + "Role") + "]");
    // Made by Ann, the organisation's owner: an invitation goes with the administrator who made it.
    backend.sql("insert into public.org_invites (org_id, email, role, invited_by) select o.id, %s, 'operator', p.user_id "
                "from public.orgs o, public.profiles p where p.email = 'ann@example.test'",
                "[" + quoted(name + "@example.test") + "]");
    ASSERT_TRUE(finish);
    finish();
    ASSERT_TRUE(app->signedIn.get());
    openWindow();
    ASSERT_TRUE(watch->valid());
    app->page.set(Page::People);
    ASSERT_TRUE(waitFor([&] { return app->people() && app->people()->loaded.get(); }, 30s));
    waitFor([] { return false; }, 200ms);
    ASSERT_TRUE(shownPage());
    EXPECT_TRUE(showsPlanted(*shownPage()));
    expectPlain("people");
    walkPages("organisation", {Page::People});
}

} // namespace
} // namespace ostrel::app::test

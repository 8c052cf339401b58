// The application as a person meets it: every page, menu command and dialog reached through
// the real composition.

#include "ComposedApp.h"
#include "LayoutFaults.h"

#include "Ostrel/App/RootWindowHost.h"
#include "Ostrel/App/ShellFeatures.h"
#include "Ostrel/Assistant/AssistantCenter.h"
#include "Ostrel/Home/MainView.h"
#include "Ostrel/Home/PageFrame.h"
#include "Ostrel/Home/PageInfo.h"
#include "Ostrel/People/PeopleModel.h"
#include "Ostrel/UI/Controls.h"
#include "OstrelData/SupabaseClient.h"
#include "OstrelPlatform/Files.h"

#include "testsupport/Backend.h"
#include "testsupport/Keyring.h"

#include <QDir>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QMenuBar>
#include <QToolButton>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;

namespace {

class WholeApp : public ComposedApp {};

} // namespace

namespace {

// The title of the page the main view shows, once it shows `page`; empty until then.
QString shownTitle(QWidget& window, Page page)
{
    const auto views = all<MainView>(window);
    auto* host = views.isEmpty() ? nullptr : views.front()->pageHost();
    if (!host || host->page() != page || !host->isVisible() || views.front()->reloadQueued())
        return {};
    if (auto* frame = dynamic_cast<PageFrame*>(host->view()))
        return frame->titleLabel()->text();
    const auto frames = all<PageFrame>(*host);
    return frames.isEmpty() ? QString() : frames.front()->titleLabel()->text();
}

SidebarRow* sidebarEntry(QWidget& window, const QString& title)
{
    for (auto* row : all<SidebarRow>(window))
        if (row->isVisible() && row->text() == title)
            return row;
    return nullptr;
}

void saveShot(QWidget& window, const std::string& name)
{
    // Pending layouts and polish first: new rows have no size until they run.
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    // Made here too: on a fresh build no other test need have made it yet.
    QDir().mkpath(QStringLiteral(OSTREL_TEST_ARTIFACTS));
    const QString path = QStringLiteral(OSTREL_TEST_ARTIFACTS) + "/" + QString::fromStdString(name) + ".png";
    EXPECT_TRUE(window.grab().save(path)) << path.toStdString();
}

} // namespace

// Every page the main window has, reached from its sidebar entry as a person reaches it, in both
// themes, in a window of 1280 x 720 at the default font: nothing wider than what holds it, no
// text cut, and the window never pushed wider or taller (the People page made it 1418 wide). The
// screenshots stay in the build folder.
TEST_F(WholeApp, EveryPageOpensFromItsSidebarEntryInBothThemesOnAScreen)
{
    signIn();
    windowed.window->move(0, 0);
    windowed.window->resize(1280, 720);
    core::ClientDraft draft;
    draft.name = "build box";
    draft.protocolName = "ssh";
    draft.host = "127.0.0.1";
    save(draft);
    const auto pages = standardPages();
    for (const auto& [page, make] : pages) {
        const QString title = QString::fromUtf8(info(page).title.data(), qsizetype(info(page).title.size()));
        SCOPED_TRACE(title.toStdString());
        SidebarRow* entry = nullptr;
        const bool listed = waitFor([&] { return (entry = sidebarEntry(*windowed.window, title)) != nullptr; });
        if (page == Page::People && !app->people()) {
            // Listed only for an organisation's administrators.
            EXPECT_FALSE(listed);
            continue;
        }
        ASSERT_TRUE(listed);
        if (page == Page::Home)
            app->page.set(Page::Settings);   // Home is where the window starts
        QTest::mouseClick(entry, Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return app->page.get() == page; }));
        for (const char* theme : {"light", "dark"}) {
            SCOPED_TRACE(theme);
            ThemeController::apply(theme);
            EXPECT_TRUE(waitFor([&] { return !shownTitle(*windowed.window, page).isEmpty(); }));
            saveShot(*windowed.window, "page-" + std::string(info(page).id) + "-" + theme);
            EXPECT_LE(windowed.window->width(), 1280);
            EXPECT_LE(windowed.window->height(), 720);
            for (const auto& fault : layoutFaults(*windowed.window))
                ADD_FAILURE() << fault;
        }
    }
}

namespace {

// The menu bar's action with this title, after its menu worked the titles out as it opens.
QAction* menuAction(QWidget& window, const QString& title)
{
    for (auto* bar : all<QMenuBar>(window))
        for (QAction* top : bar->actions()) {
            QMenu* menu = top->menu();
            if (!menu)
                continue;
            emit menu->aboutToShow();
            QAction* found = nullptr;
            for (QAction* action : menu->actions())
                if (action->text() == title)
                    found = action;
            const bool enabled = found && found->isEnabled();
            emit menu->aboutToHide();
            if (found)
                return enabled ? found : nullptr;
        }
    return nullptr;
}

// Whether the open menu shows the command greyed.
bool greyed(QWidget& window, const QString& title)
{
    for (auto* bar : all<QMenuBar>(window))
        for (QAction* top : bar->actions())
            if (QMenu* menu = top->menu()) {
                emit menu->aboutToShow();
                bool out = false;
                for (QAction* action : menu->actions())
                    if (action->text() == title)
                        out = !action->isEnabled();
                emit menu->aboutToHide();
                if (out)
                    return true;
            }
    return false;
}

} // namespace

// Each menu command, by its shortcut where it has one and from the menu otherwise, does what its
// title says on a signed-in window with a saved SSH client, local tabs and a popped-out tab.
TEST_F(WholeApp, EveryMenuCommandDoesWhatItsTitleSays)
{
    signIn();
    std::vector<std::string> opened;
    HelpFeature::setOpener([&](const std::string& target) { opened.push_back(target); });
    int quitAsked = 0;
    app->requestQuit = [&] { ++quitAsked; };
    const auto server = sshClient("build box");
    auto& model = *windowed.model;
    std::vector<std::string> told;   // the tabs' own notices, answered with their first button
    model.present = [&](const Alert& alert) {
        told.push_back(alert.messageText);
        AlertAnswer answer;
        answer.button = 0;
        if (!alert.fields.empty())
            answer.texts = {"renamed"};
        return answer;
    };
    const auto tabCount = [&] { return model.tabs->size(); };

    struct Row {
        const char* title;
        std::function<void()> before;        // puts the window in the state the command acts on
        std::function<bool()> done;          // what the command's title promises
    };
    std::shared_ptr<SessionTab> tab;
    size_t count = 0;
    const std::vector<Row> rows = {
        {"New Tab", [&] { count = tabCount(); }, [&] { return tabCount() == count + 1; }},
        {"Duplicate Tab", [&] { count = tabCount(); }, [&] { return tabCount() == count + 1; }},
        {"Paste", [&] {
             tab = model.current();
             // The keys go where the focus is: the new tab's terminal, once it has taken it.
             auto* view = dynamic_cast<TabTerminalView&>(tab->view()).widget();
             view->setFocus();
             waitFor([&] { return QApplication::focusWidget() == view; });
             // and its shell has started: what comes before its prompt may be thrown away
             waitFor([&] {
                 const auto text = screenText(*tab->emulator);
                 return !tab->connecting.get() && text.find_first_of("$#%>") != std::string::npos;
             });
             QApplication::clipboard()->setText(QStringLiteral("echo pasted-$((6*7))"));
         },
         [&] { return screenText(*tab->emulator).find("echo pasted-$((6*7))") != std::string::npos; }},
        {"New Administrator Tab", [&] { count = tabCount(); },
         [&] {
             return tabCount() == count + 1 && !sudoLaunches->empty()
                 && sudoLaunches->back().arguments == std::vector<std::string>{"-s"};
         }},
        {"Rename Tab…", [&] { tab = model.current(); }, [&] { return tab->customTitle.get() == "renamed"; }},
        {"Show Files Panel", [&] {
             RootWindowHost(app).connect(server);
             tab = model.current();
             settled(tab);
         },
         [&] { return tab->panel.get() == SidePanel::Files; }},
        {"Hide Files Panel", [] {}, [&] { return !tab->panel.get(); }},
        {"Split Right", [&] { tab = model.current(); },
         [&] { return tab && !tab->splits.get().empty(); }},
        {"Close Tab", [&] { count = model.allPanes().size(); }, [&] { return model.allPanes().size() == count - 1; }},
        {"New Client…", [] {}, [&] { return app->clientDialog.get() != nullptr; }},
        {"Show Assistant", [&] { app->clientDialog.set(nullptr); tab = model.current(); },
         [&] { return tab->panel.get() == SidePanel::Chat; }},
        {"Hide Assistant", [] {}, [&] { return !tab->panel.get(); }},
        {"Hide Sidebar", [] {}, [&] { return !model.sidebarShown.get(); }},
        {"Show Sidebar", [] {}, [&] { return model.sidebarShown.get(); }},
        {"Broadcast Typing to All Tabs", [] {}, [&] { return model.broadcasting().get(); }},
        {"Stop Broadcasting Typing", [] {}, [&] { return !model.broadcasting().get(); }},
        {"Record Session", [&] { tab = model.current(); }, [&] { return tab->isRecording.get(); }},
        {"Stop Recording", [] {}, [&] { return !tab->isRecording.get(); }},
        {"Log to File", [] {}, [&] { return tab->isLogging.get(); }},
        {"Stop Logging to File", [] {}, [&] { return !tab->isLogging.get(); }},
        {"Previous Tab", [&] { tab = model.current(); }, [&] { return model.current() != tab; }},
        {"Next Tab", [] {}, [&] { return model.current() == tab; }},
        {"Tab 1", [] {}, [&] { return model.current() == model.tabs->front(); }},
        {"Search or Ask…", [] {},
         [&] {
             const auto center = app->assistant();
             return center && center->searchShown.get();
         }},
        {"Move Tab to Its Own Window", [&] {
             if (const auto center = app->assistant())
                 center->hideSearch();
             count = model.separateWindows();
         },
         [&] { return model.separateWindows() == count + 1; }},
        {"Ostrel Help", [] {}, [&] { return !opened.empty(); }},
        {"Quit", [] {}, [&] { return quitAsked == 1; }},
    };

    // Two local tabs and the SSH client's; the shell tabs settle first.
    for (int i = 0; i < 2; ++i)
        model.newLocalTab(std::nullopt, AsAdministrator::No);
    app->page.set(std::nullopt);
    windowed.window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(windowed.window));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.title);
        row.before();
        QAction* action = nullptr;
        ASSERT_TRUE(waitFor([&] { return (action = menuAction(*windowed.window, row.title)) != nullptr; }));
        if (!action->shortcut().isEmpty())
            QTest::keySequence(QApplication::focusWidget() ? QApplication::focusWidget() : windowed.window,
                               action->shortcut());
        else
            action->trigger();
        EXPECT_TRUE(waitFor(row.done, 30s)) << "the tab in front shows: "
                                            << (model.current() ? screenText(*model.current()->emulator) : "no tab");
    }
    HelpFeature::setOpener(nullptr);
    (void)server;
}

// What cannot apply is greyed: tab commands with no tab or behind a page, the vault's commands
// once signed out.
TEST_F(WholeApp, MenuCommandsThatCannotApplyAreGreyed)
{
    signIn();
    for (const char* title : {"Duplicate Tab", "Close Tab", "Split Right", "Reconnect", "Clear Scrollback",
                              "Move Tab to Its Own Window", "Record Session", "Copy", "Paste"})
        EXPECT_TRUE(greyed(*windowed.window, title)) << title;
    windowed.model->newLocalTab(std::nullopt, AsAdministrator::No);
    app->page.set(Page::Settings);
    for (const char* title : {"Duplicate Tab", "Split Right", "Copy"})
        EXPECT_TRUE(greyed(*windowed.window, title)) << title;
    app->page.set(std::nullopt);
    EXPECT_FALSE(greyed(*windowed.window, "Duplicate Tab"));
    EXPECT_FALSE(greyed(*windowed.window, "New Client…"));
    app->signedIn.set(false);
    for (const char* title : {"New Tab", "New Client…", "Search or Ask…"})
        EXPECT_TRUE(greyed(*windowed.window, title)) << title;
}

namespace {

struct Shown {
    QString title;           // the window title, or the first heading when it has none
    QString defaultButton;   // the button Return presses
    QString texts;           // its labels' texts as shown, one a line
};

// Runs `open` from the event loop and, once a new window comes up (a sheet, a dialog run on a
// loop of its own, a palette), photographs it in both themes, notes its title and default
// button, and closes it.
std::optional<Shown> windowFrom(const std::function<void()>& open, const std::string& name)
{
    QSet<QWidget*> before;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible())
            before.insert(widget);
    std::optional<Shown> seen;
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible() || before.contains(widget) || qobject_cast<QMenu*>(widget))
                continue;
            watch.stop();
            Shown out;
            out.title = widget->windowTitle();
            if (out.title.isEmpty() || out.title == QLatin1String("Ostrel"))
                for (auto* label : widget->findChildren<QLabel*>())
                    if (label->isVisible() && !label->text().isEmpty()) {
                        out.title = label->text();
                        break;
                    }
            for (auto* button : widget->findChildren<QPushButton*>())
                if (button->isDefault() && button->isVisible())
                    out.defaultButton = button->text();
            for (auto* label : widget->findChildren<QLabel*>())
                if (label->isVisible())
                    out.texts += label->text() + QLatin1Char('\n');
            for (const char* theme : {"light", "dark"}) {
                ThemeController::apply(theme);
                saveShot(*widget, "window-" + name + "-" + theme);
                // It fits the smallest screen Ostrel is made for, with every text whole.
                EXPECT_LE(widget->width(), 1280) << name;
                EXPECT_LE(widget->height(), 720) << name;
                for (const auto& fault : layoutFaults(*widget))
                    ADD_FAILURE() << name << " (" << theme << "): " << fault;
            }
            seen = out;
            if (auto* dialog = qobject_cast<QDialog*>(widget))
                dialog->reject();
            else
                widget->close();
            return;
        }
    });
    watch.start();
    QTimer::singleShot(0, [&] { open(); });
    waitFor([&] { return seen.has_value(); }, 20s);
    return seen;
}

QAbstractButton* buttonNamed(QWidget& root, const QString& text)
{
    for (auto* button : root.findChildren<QAbstractButton*>())
        if (button->isVisible() && (button->text() == text || button->accessibleName() == text))
            return button;
    return nullptr;
}

} // namespace

// Each dialog and sheet a page's button opens, reached by that button in the real window, in both
// themes; the screenshots stay in the build folder.
TEST_F(WholeApp, TheDialogsOpenFromTheirButtonsInBothThemesOnAScreen)
{
    signIn();
    struct Row {
        std::string name;
        Page page;
        QString button;
        QString title;   // what the window says it is
    };
    const std::vector<Row> rows = {
        {"client", Page::Home, QStringLiteral("New client"), QStringLiteral("New client")},
        {"import", Page::Home, QStringLiteral("Import clients…"), QStringLiteral("Import clients")},
        {"snippet", Page::Snippets, QStringLiteral("New snippet"), QStringLiteral("New snippet")},
        {"account", Page::Accounts, QStringLiteral("Add account"), QStringLiteral("Add account")},
        {"model", Page::Models, QStringLiteral("OpenAI"), QStringLiteral("OpenAI")},
        {"vault-password", Page::Settings, QStringLiteral("Change vault password…"),
         QStringLiteral("Change vault password")},
        {"recovery-key", Page::Settings, QStringLiteral("New recovery key…"), QStringLiteral("New recovery key")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        app->page.set(row.page);
        QAbstractButton* button = nullptr;
        ASSERT_TRUE(waitFor([&] { return (button = buttonNamed(*windowed.window, row.button)) != nullptr; }));
        const auto shown = windowFrom([button] { button->click(); }, row.name);
        ASSERT_TRUE(shown) << "nothing opened";
        EXPECT_TRUE(shown->title.contains(row.title, Qt::CaseInsensitive)) << shown->title.toStdString();
        app->clientDialog.set(nullptr);
        app->sheet.set(std::nullopt);
    }
}

namespace {

// The entry with this title of a menu (the client card's own, as its "…" button opens it).
QAction* menuEntry(QMenu& menu, const QString& title)
{
    for (QAction* action : menu.actions())
        if (action->text() == title)
            return action;
    return nullptr;
}

} // namespace

// The sheets a saved client's own menu and the phone card open: tunnels over a live SSH
// connection, the client's QR code, its appearance, and phone pairing.
TEST_F(WholeApp, TheClientAndPhoneSheetsOpenFromTheirEntriesInBothThemesOnAScreen)
{
    signIn();
    sshClient("build box");
    app->page.set(Page::Home);
    struct Row {
        std::string name;
        QString entry;
        QString title;
        QString defaultButton;
        QString shows;   // a text it shows, whole
    };
    // A loopback forward's port is open to every account of this computer while it runs.
    const QString sharedPorts = QStringLiteral("While a local or dynamic forward runs, other accounts on this computer "
                                               "can use its port too");
    for (const Row& row : {Row{"tunnels", QStringLiteral("Tunnels…"), QStringLiteral("Tunnels"), QString(), sharedPorts},
                           Row{"qr-code", QStringLiteral("Show QR code…"), QStringLiteral("build box"),
                               QStringLiteral("Close"), QString()},
                           Row{"client-appearance", QStringLiteral("Appearance…"),
                               QStringLiteral("Appearance: build box"), QString(), QString()}}) {
        SCOPED_TRACE(row.name);
        const auto found = card("build box");
        ASSERT_TRUE(found);
        const auto menu = found.view->menuFor(found.index);
        ASSERT_TRUE(menu);
        QAction* entry = menuEntry(*menu, row.entry);
        ASSERT_TRUE(entry);
        const auto shown = windowFrom([entry] { entry->trigger(); }, row.name);
        ASSERT_TRUE(shown) << "nothing opened";
        EXPECT_TRUE(shown->title.contains(row.title, Qt::CaseInsensitive)) << shown->title.toStdString();
        if (!row.defaultButton.isEmpty()) {
            EXPECT_EQ(shown->defaultButton.toStdString(), row.defaultButton.toStdString());   // what Return presses
        }
        EXPECT_TRUE(shown->texts.contains(row.shows)) << shown->texts.toStdString();
        app->sheet.set(std::nullopt);
    }

    // Pairing is offered once phone control is switched on.
    app->page.set(Page::Settings);
    QAbstractButton* phone = nullptr;
    ASSERT_TRUE(waitFor([&] { return (phone = buttonNamed(*windowed.window, QStringLiteral("Phone control"))) != nullptr; }));
    if (!phone->isChecked())
        phone->click();
    QAbstractButton* pair = nullptr;
    ASSERT_TRUE(waitFor([&] { return (pair = buttonNamed(*windowed.window, QStringLiteral("Pair a phone…"))) != nullptr; }));
    const auto shown = windowFrom([pair] { pair->click(); }, "pair-phone");
    ASSERT_TRUE(shown) << "nothing opened";
    EXPECT_TRUE(shown->title.contains("Pair a phone", Qt::CaseInsensitive)) << shown->title.toStdString();
    app->sheet.set(std::nullopt);
}

// The People page's sheets, for the owner of an organisation on the backend stand-in.
TEST_F(WholeApp, ThePeopleSheetsOpenFromTheirButtonsInBothThemesOnAScreen)
{
    testsupport::Keyring::running();
    testsupport::Backend backend;
    std::function<void()> finish;
    ASSERT_NO_FATAL_FAILURE(startAsOwner(backend, "Acme", finish));
    ASSERT_TRUE(finish);
    finish();
    ASSERT_TRUE(app->signedIn.get());
    openWindow();

    windowed.window->move(0, 0);
    windowed.window->resize(1280, 720);
    SidebarRow* entry = nullptr;
    ASSERT_TRUE(waitFor([&] { return (entry = sidebarEntry(*windowed.window, "People")) != nullptr; }));
    QTest::mouseClick(entry, Qt::LeftButton);
    // An owner's page, with its members loaded: it made the window 1418 wide, past the screen.
    ASSERT_TRUE(waitFor([&] { return app->people() && app->people()->loaded.get(); }, 30s));
    for (const char* theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        ThemeController::apply(theme);
        ASSERT_TRUE(waitFor([&] { return shownTitle(*windowed.window, Page::People) == "People"; }));
        saveShot(*windowed.window, std::string("page-people-owner-") + theme);
        EXPECT_LE(windowed.window->width(), 1280);
        EXPECT_LE(windowed.window->height(), 720);
        for (const auto& fault : layoutFaults(*windowed.window))
            ADD_FAILURE() << fault;
    }
    for (const auto& [name, button, title] :
         {std::tuple{"create-user", "Create user", "Create"}, std::tuple{"role", "New role", "role"}}) {
        SCOPED_TRACE(name);
        QAbstractButton* found = nullptr;
        ASSERT_TRUE(waitFor([&] { return (found = buttonNamed(*windowed.window, button)) != nullptr; }, 30s));
        const auto shown = windowFrom([found] { found->click(); }, std::string("people-") + name);
        ASSERT_TRUE(shown) << "nothing opened";
        EXPECT_TRUE(shown->title.contains(title, Qt::CaseInsensitive)) << shown->title.toStdString();
        app->sheet.set(std::nullopt);
    }
}

// Invitations that wait when the person's own organisation opens: offered on a sheet of their
// own, Later the default, each naming its inviter's address and role; Join takes one, and its
// organisation is the open one.
TEST_F(WholeApp, WaitingInvitationsAreOfferedOnASheetOnceTheOwnOrganisationIsOpenOnAScreen)
{
    testsupport::Keyring::running();
    testsupport::Backend backend;
    std::function<void()> finish;
    ASSERT_NO_FATAL_FAILURE(startAsOwner(backend, "Acme", finish));
    auto& session = *app->session;
    // Two other organisations invite Ann, one of them under a display name that is not its
    // maker's address; the sheet lists the newest first.
    data::SupabaseClient other(data::SupabaseConfig(backend.url(), backend.publishableKey()));
    const std::string otherId = other.signUp("bob@example.test", "correct horse battery staple", "Ann Owner")->user.id;
    for (const auto& [name, role] : {std::pair{"Gamma", "admin"}, std::pair{"Beta", "operator"}}) {
        const std::string org = other.rpc("create_org", data::JSONValue::obj({{"p_name", name}}))->find("id")->stringValue().value();
        other.insertOnly("org_invites", data::JSONValue::obj({{"org_id", org}, {"email", "ann@example.test"},
                                                              {"role", role}, {"invited_by", otherId}}));
    }
    ASSERT_TRUE(finish);
    finish();
    ASSERT_TRUE(app->signedIn.get());
    EXPECT_EQ(session.org()->name, "Acme");
    openWindow();

    QListWidget* list = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->isVisible())
                if (auto* found = widget->findChild<QListWidget*>(QStringLiteral("invitations")))
                    list = found;
        return list && list->isVisible() && list->count() == 2;
    }, 30s)) << "no invitations sheet";
    QWidget* sheet = list->window();
    EXPECT_EQ(list->item(0)->text().toStdString(), "Beta: as an operator, from bob@example.test, today");
    EXPECT_EQ(list->item(1)->text().toStdString(), "Gamma: as an administrator, from bob@example.test, today");
    QPushButton* later = nullptr;
    QPushButton* join = nullptr;
    std::vector<QString> defaults;
    for (auto* button : sheet->findChildren<QPushButton*>()) {
        if (button->isDefault())
            defaults.push_back(button->text());
        if (button->objectName() == QLatin1String("later"))
            later = button;
        if (button->objectName() == QLatin1String("join"))
            join = button;
    }
    ASSERT_TRUE(later && join);
    EXPECT_EQ(defaults, std::vector<QString>{QStringLiteral("Later")});
    saveShot(*sheet, "invitations-sheet");
    // Nothing was answered by opening the sheet, and the open organisation is still the own one.
    EXPECT_EQ(session.org()->name, "Acme");

    list->setCurrentRow(1);
    join->click();
    ASSERT_TRUE(waitFor([&] { return session.org() && session.org()->name == "Gamma"; }, 30s));
    ASSERT_TRUE(waitFor([&] { return list->count() == 1; }, 10s));
    EXPECT_EQ(list->item(0)->text().toStdString(), "Beta: as an operator, from bob@example.test, today");
    later->click();
    EXPECT_TRUE(waitFor([&] { return !app->sheet.get(); }, 10s));
    EXPECT_EQ(data::JSONValue::parse(backend.sql("select count(*) as n from public.org_invites")).arrayValue()->front().text(),
              R"({"n":1})");
}

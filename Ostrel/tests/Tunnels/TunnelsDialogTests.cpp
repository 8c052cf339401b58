// The tunnels sheet through the running application: an SSH tab on the sshd fixture, its
// "Tunnels…", forwards fetched with curl from a loopback HTTP server (local, SOCKS and remote),
// a taken port, saving and removing tunnels in the vault, and the form's refusals.

#include "ComposedApp.h"
#include "SharedPolicy.h"

#include "Ostrel/App/OstrelApp.h"
#include "Ostrel/App/SheetPresenter.h"
#include "Ostrel/Background/BackgroundFeature.h"
#include "Ostrel/Tunnels/TunnelsDialog.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/FormRows.h"

#include "OstrelAppCore/Terminal/Tunnels.h"
#include "OstrelSessions/Ssh/SshConnection.h"
#include "OstrelSessions/Ssh/SshPortForwards.h"

#include "testsupport/HttpServer.h"

#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>

namespace ostrel::app::test {
namespace {

std::string curl(const std::string& arguments)
{
    const auto result = testsupport::runCommand("curl -s --max-time 20 " + arguments);
    return result.exitCode == 0 ? result.output : "curl failed: " + std::to_string(result.exitCode);
}

// Replaces a field's text as a person types it.
void typeInto(PlainField& field, const std::string& text)
{
    field.editor()->selectAll();
    QTest::keyClick(field.editor(), Qt::Key_Backspace);
    QTest::keyClicks(field.editor(), QString::fromStdString(text));
}

// The saved list from top to bottom: each heading's text, and "row " with each row's line.
std::vector<std::string> savedList(const TunnelsDialog& dialog)
{
    std::vector<std::string> out;
    const auto* list = dialog.findChild<QWidget*>("savedTunnels");
    for (int i = 0; list && i < list->layout()->count(); ++i) {
        const auto* widget = list->layout()->itemAt(i)->widget();
        if (const auto* heading = qobject_cast<const QLabel*>(widget); heading && widget->objectName() == "heading")
            out.push_back(heading->text().toStdString());
        else if (widget && widget->objectName() == "saved")
            out.push_back("row " + widget->template findChild<QLabel*>("line")->text().toStdString());
    }
    return out;
}

class Tunnels : public ComposedApp {
protected:
    // Runs the tab's "Tunnels…" and gives the sheet's dialog once it is connected.
    TunnelsDialog* openFromTab()
    {
        const auto tabs = app->tabs.lock();
        const auto current = tabs ? tabs->current() : nullptr;
        if (!current)
            return nullptr;
        for (const auto& action : app->terminal().tabActions)
            if (action.title == "Tunnels\u2026")
                action.run(*current);
        return shown();
    }
    TunnelsDialog* shown()
    {
        TunnelsDialog* found = nullptr;
        waitFor([&] {
            found = windowed.window->sheets() ? dynamic_cast<TunnelsDialog*>(windowed.window->sheets()->appSheetContent())
                                              : nullptr;
            return found != nullptr;
        });
        return found;
    }
    static void fill(TunnelsDialog& dialog, const std::string& kind, const std::string& port, const std::string& target)
    {
        dialog.kindChoice()->pick(kind == "local" ? 0 : kind == "remote" ? 1 : 2);
        typeInto(*dialog.listenField(), port);
        typeInto(*dialog.targetField(), target);
    }
    // Presses Start and waits for the note the start ends with.
    static std::string start(TunnelsDialog& dialog)
    {
        auto& model = *dialog.model();
        model.note.set("");
        QTest::mouseClick(dialog.startButton(), Qt::LeftButton);
        waitFor([&] { return !model.note->empty(); }, 30s);
        return model.note.get();
    }
};

TEST_F(Tunnels, ForwardsStartFromATabsSheetCarryTrafficAndAreSavedInTheVault)
{
    signIn();
    testsupport::HttpServer web([](const testsupport::HttpExchange&) {
        testsupport::HttpReply reply;
        reply.body = "through the tunnel";
        return reply;
    });
    const auto client = sshClient("web-1");
    const auto tab = connectFromCard("web-1");
    ASSERT_TRUE(tab && settled(tab));

    auto* dialog = openFromTab();
    ASSERT_TRUE(dialog);
    auto& model = *dialog->model();
    EXPECT_EQ(dialog->title()->text(), "Tunnels on web-1");
    ASSERT_TRUE(waitFor([&] { return model.connected.get(); }, 30s)) << model.note.get();
    EXPECT_EQ(model.connection, app->tabs.lock()->sshConnection(client.id)) << "the tab's own connection";
    EXPECT_TRUE(dialog->startButton()->isEnabled());
    EXPECT_TRUE(dialog->noteLabel()->isHidden());

    const std::string target = "127.0.0.1:" + std::to_string(web.port());
    const auto localPort = std::to_string(closedPort());
    fill(*dialog, "local", " " + localPort + " ", target);
    EXPECT_EQ(start(*dialog), TunnelsModel::startedNote);
    EXPECT_EQ(curl("http://127.0.0.1:" + localPort + "/"), "through the tunnel");

    const auto socksPort = std::to_string(closedPort());
    fill(*dialog, "dynamic", socksPort, "ignored");
    EXPECT_FALSE(dialog->targetRow()->isEnabled());
    EXPECT_EQ(start(*dialog), TunnelsModel::startedNote);
    EXPECT_EQ(curl("--socks5-hostname 127.0.0.1:" + socksPort + " http://" + target + "/"), "through the tunnel");

    // A remote forward listens on the server, which is this machine's loopback here too.
    const auto remotePort = std::to_string(closedPort());
    fill(*dialog, "remote", remotePort, target);
    EXPECT_TRUE(dialog->targetRow()->isEnabled());
    dialog->keepBox()->setChecked(true);
    EXPECT_EQ(start(*dialog), TunnelsModel::startedNote);
    ASSERT_TRUE(waitFor([&] { return curl("http://127.0.0.1:" + remotePort + "/") == "through the tunnel"; }, 30s));

    // The same local port again: taken.
    dialog->keepBox()->setChecked(false);
    fill(*dialog, "local", localPort, target);
    const std::string taken = start(*dialog);
    EXPECT_TRUE(taken.starts_with("Couldn't start the tunnel: ")) << taken;
    EXPECT_TRUE(model.noteIsError.get());
    EXPECT_EQ(dialog->noteLabel()->color(), ThemeColor(ThemeRole::Danger));

    ASSERT_TRUE(waitFor([&] { return dialog->runningRows().size() == 3; }, 30s));
    std::vector<std::string> lines;
    for (const auto& info : model.active.get())
        lines.push_back(TunnelsModel::line(info));
    EXPECT_EQ(lines.size(), 3u);

    // Three starts, three audit entries naming each forward; the remote one was kept.
    const auto entries = app->workspace.get()->auditEntries();
    EXPECT_EQ(count(entries, "tunnel.open"), 3u);
    const auto savedTunnels = app->workspace.get()->client(client.id)->settings().tunnels;
    ASSERT_EQ(savedTunnels.size(), 1u);
    EXPECT_EQ(savedTunnels[0].kind, "remote");
    EXPECT_TRUE(savedTunnels[0].autoStart);
    ASSERT_EQ(dialog->savedRows().size(), 1);

    // Stop on a running row removes it at once; the forward no longer answers.
    auto* stop = dialog->runningRows().front()->findChild<QPushButton*>();
    ASSERT_TRUE(stop);
    EXPECT_TRUE(stop->accessibleName().startsWith("Stop tunnel "));
    QTest::mouseClick(stop, Qt::LeftButton);
    EXPECT_EQ(model.active->size(), 2u);

    // Remove takes the saved tunnel out of the vault; its forward keeps running.
    auto* remove = dialog->savedRows().front()->findChild<QPushButton*>();
    QTest::mouseClick(remove, Qt::LeftButton);
    EXPECT_TRUE(app->workspace.get()->client(client.id)->settings().tunnels.empty());
    EXPECT_TRUE(dialog->savedRows().isEmpty());
    EXPECT_EQ(model.active->size(), 2u);

    // Escape closes the sheet and stops the refresh; the forwards belong to the connection.
    QTest::keyClick(dialog->listenField()->editor(), Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !app->sheet.get(); }));
    EXPECT_FALSE(model.refreshing());
    EXPECT_EQ(model.connection->forwards()->list().size(), 2u);

    // Saved again from a fresh sheet; a reconnect of the tab starts it on the new connection, once.
    dialog = openFromTab();
    ASSERT_TRUE(dialog && waitFor([&] { return dialog->model()->connected.get(); }, 30s));
    const auto savedPort = std::to_string(closedPort());
    fill(*dialog, "local", savedPort, target);
    dialog->keepBox()->setChecked(true);
    EXPECT_EQ(start(*dialog), TunnelsModel::startedNote);
    ASSERT_EQ(app->workspace.get()->client(client.id)->settings().tunnels.size(), 1u);
    QTest::keyClick(dialog->listenField()->editor(), Qt::Key_Escape);
    const auto before = app->tabs.lock()->sshConnection(client.id);
    tab->connect();
    ASSERT_TRUE(waitFor([&] {
        const auto now = app->tabs.lock()->sshConnection(client.id);
        return now && now != before && !now->forwards()->list().empty();
    }, 30s));
    EXPECT_EQ(curl("http://127.0.0.1:" + savedPort + "/"), "through the tunnel");
    const auto restarted = app->tabs.lock()->sshConnection(client.id)->forwards()->list();
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_EQ(restarted[0].spec.bindPort, std::stoll(savedPort));
}

TEST_F(Tunnels, TheFormRefusesWhatItCannotStartAndTheListKeepsWhatIsStored)
{
    signIn();
    const auto client = sshClient("db");
    // A client with two saved tunnels that differ only in auto-start.
    auto options = client.settings();
    data::TunnelSpec first;
    first.kind = "local";
    first.bindPort = 5433;
    first.targetHost = "localhost";
    first.targetPort = 5432;
    auto second = first;
    second.autoStart = true;
    options.tunnels = {first, second};
    app->workspace.get()->updateClientOptions(client.id, options);
    const auto row = *app->workspace.get()->client(client.id);

    // The client's own "Tunnels…", as the sidebar and the home page offer it.
    const auto action = std::find_if(app->clientActions.begin(), app->clientActions.end(),
                                     [](const ClientAction& each) { return each.title == "Tunnels\u2026"; });
    ASSERT_NE(action, app->clientActions.end());
    EXPECT_FALSE(action->appliesTo(streamClient("switch", "telnet", 23)));
    action->run(row);
    auto* dialog = shown();
    ASSERT_TRUE(dialog);
    auto& model = *dialog->model();
    EXPECT_EQ(dialog->savedRows().size(), 2);
    // The heading that says a tunnel starts by itself stood over the switched-off one too.
    const std::string line = "L 127.0.0.1:5433 -> localhost:5432";
    EXPECT_EQ(savedList(*dialog), (std::vector<std::string>{TunnelsDialog::startsHeading, "row " + line,
                                                            TunnelsDialog::switchedOffHeading, "row " + line}));
    EXPECT_FALSE(dialog->startButton()->isEnabled()) << "not yet connected";
    ASSERT_TRUE(waitFor([&] { return model.connected.get(); }, 30s)) << model.note.get();

    struct Case {
        const char* kind;
        const char* port;
        const char* target;
        const char* note;
    };
    const Case cases[] = {
        {"local", "0", "localhost:80", "The listen port must be 1 to 65535."},
        {"local", "65536", "localhost:80", "The listen port must be 1 to 65535."},
        {"local", "80a", "localhost:80", "The listen port must be 1 to 65535."},
        {"local", "", "localhost:80", "The listen port must be 1 to 65535."},
        {"local", "8080", "localhost", "Write the target as host:port, for example localhost:80."},
        {"remote", "8080", "", "Write the target as host:port, for example localhost:80."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.port + " " + c.target);
        fill(*dialog, c.kind, c.port, c.target);
        QTest::keyClick(dialog->listenField()->editor(), Qt::Key_Return);
        EXPECT_EQ(model.note.get(), c.note);
        EXPECT_TRUE(model.noteIsError.get());
    }
    EXPECT_TRUE(model.active->empty());

    // One Remove takes both tunnels that are the same.
    QTest::mouseClick(dialog->savedRows().front()->findChild<QPushButton*>(), Qt::LeftButton);
    EXPECT_TRUE(model.saved->empty());
    EXPECT_TRUE(app->workspace.get()->client(client.id)->settings().tunnels.empty());

    // Without a vault nothing is stored, and the list says so instead of pretending.
    options.tunnels = {first};
    app->workspace.get()->updateClientOptions(client.id, options);
    model.saved.set(options.tunnels);
    EXPECT_EQ(savedList(*dialog), (std::vector<std::string>{TunnelsDialog::switchedOffHeading, "row " + line}));
    const auto workspace = app->workspace.get();
    app->workspace.set(nullptr);
    model.forget(first);
    EXPECT_EQ(model.note.get(), "Couldn't change the client: The vault isn't open.");
    EXPECT_EQ(model.saved->size(), 1u);
    fill(*dialog, "local", std::to_string(closedPort()), "127.0.0.1:9");
    dialog->keepBox()->setChecked(true);
    QTest::mouseClick(dialog->startButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return model.note->starts_with("Started, but"); }, 30s)) << model.note.get();
    EXPECT_EQ(model.note.get(), "Started, but not saved to the client: The vault isn't open.");
    EXPECT_EQ(model.saved->size(), 1u);
    app->workspace.set(workspace);
    EXPECT_EQ(workspace->client(client.id)->settings().tunnels.size(), 1u);
    EXPECT_EQ(count(workspace->auditEntries(), "tunnel.open"), 0u) << "no vault, no audit";

    // A role that may not change the client: the workspace's sentence, the list as stored.
    struct ReadOnlyRole : SharedPolicy {
        ReadOnlyRole() : SharedPolicy({}) {}
        bool isReadOnly() const override { return true; }
    };
    workspace->team = std::make_shared<ReadOnlyRole>();
    model.forget(first);
    EXPECT_EQ(model.note.get(), std::string(TunnelsModel::notChangedPrefix) +
                                    "Your role in this organisation is read-only, so you can't change shared items.");
    EXPECT_EQ(model.saved->size(), 1u);
    workspace->team = nullptr;
}

// Ctrl+Q did nothing while the sheet was up, and a quit from the menu ended running tunnels
// without a question: the question names the tunnel, asked from the sheet itself.
TEST_F(Tunnels, QuittingFromTheSheetAsksAboutTheRunningTunnelOnAScreen)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    ASSERT_TRUE(hasXdotool()) << "xdotool is missing; scripts/bootstrap installs it for the tests";
    signIn();
    sshClient("web-1");
    const auto tab = connectFromCard("web-1");
    ASSERT_TRUE(tab && settled(tab));
    auto* dialog = openFromTab();
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(waitFor([&] { return dialog->model()->connected.get(); }, 30s)) << dialog->model()->note.get();
    const auto port = std::to_string(closedPort());
    fill(*dialog, "local", port, "127.0.0.1:9");
    ASSERT_EQ(start(*dialog), TunnelsModel::startedNote);

    // The quit road of the running application, with the question declined.
    BackgroundController controller;
    controller.app = app;
    struct Declines : AlertPresenter {
        AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
        {
            asked.push_back(alert);
            AlertAnswer out;
            out.button = 1;
            return out;
        }
        std::vector<Alert> asked;
    };
    const auto declines = std::make_shared<Declines>();
    Prompts::setPresenter(declines);
    bool quits = true;
    app->requestQuit = [&] { quits = OstrelApp::confirmQuit(controller); };

    QWidget* sheet = dialog->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    xdotool("windowfocus --sync " + std::to_string(sheet->winId()));
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == sheet; }));
    xdotool("key ctrl+q");
    ASSERT_TRUE(waitFor([&] { return !declines->asked.empty(); }));
    Prompts::setPresenter(alerts);
    app->requestQuit = nullptr;
    EXPECT_FALSE(quits);
    EXPECT_FALSE(controller.quitting);
    EXPECT_EQ(declines->asked[0].messageText, "Quit Ostrel?");
    EXPECT_EQ(declines->asked[0].informativeText, "Quitting Ostrel will end:\n\n1 open tunnel:\n  \u2022 127.0.0.1:" + port
                                                      + " on this computer to 127.0.0.1:9 through web-1\n\nContinue?");
    EXPECT_EQ(declines->asked[0].buttons.at(0), "Quit");
    EXPECT_EQ(dialog->model()->active.get().size(), 1u) << "the tunnel runs on";
}

TEST(TunnelLine, NamesTheBoundPortOnlyWhenItDiffersAndTheFault)
{
    sessions::PortForwardInfo info;
    info.spec = core::Tunnels::forward(core::Tunnels::parse("local", "8080", "localhost:80"));
    const std::string base = info.spec.description();
    info.boundPort = 8080;
    EXPECT_EQ(TunnelsModel::line(info), base);
    info.boundPort = 0;
    EXPECT_EQ(TunnelsModel::line(info), base);
    info.spec.bindPort = 0;
    info.boundPort = 40111;
    info.lastError = "connection refused";
    EXPECT_EQ(TunnelsModel::line(info), info.spec.description() + "   (listening on 40111)   connection refused");
    // A proxy says who else can use it, whoever opened it.
    info.spec = core::Tunnels::forward(core::Tunnels::parse("dynamic", "1080", ""));
    info.boundPort = 1080;
    info.lastError.reset();
    EXPECT_EQ(TunnelsModel::line(info), info.spec.description() + "   any account on this computer can use this proxy");
}

// Saved-tunnel failures carry server and network messages into the tab's screen.
TEST(TabNotice, KeepsOnlyItsOwnColourSequences)
{
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain", "Tunnel 8002 could not start: Address already in use.",
         "Tunnel 8002 could not start: Address already in use."},
        {"escape sequences", "x\x1b]0;owned\x07y\x1b[2Jz", "x]0;ownedy[2Jz"},
        {"line ends and DEL", "a\r\nb\x7f\tc", "abc"},
        {"C1 controls as UTF-8", "p\xc2\x9b" "31mq\xc2\x9dr", "p31mqr"},
        {"other characters stay", "Caf\xc3\xa9 \xc2\xa0\xe2\x86\x92", "Caf\xc3\xa9 \xc2\xa0\xe2\x86\x92"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SessionTab::noticeLine(c.text), "\r\n\x1b[33m" + c.shown + "\x1b[0m\r\n");
    }
}

} // namespace
} // namespace ostrel::app::test

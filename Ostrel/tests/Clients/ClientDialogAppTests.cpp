// The client dialog in the running demo application: opened from the home page and the client
// menus, shown over the main window, saved into the demo vault and closed.

#include "ComposedApp.h"
#include "NetworkRecording.h"

#include "Ostrel/App/RootWindowHost.h"
#include "Ostrel/App/SheetPresenter.h"
#include "Ostrel/Clients/ClientDialog.h"
#include "Ostrel/Clients/ClientDialogModel.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Fields.h"

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;

namespace {

class ClientDialogApp : public ComposedApp {
protected:
    ClientDialog* shown()
    {
        ClientDialog* form = nullptr;
        waitFor([&] {
            form = windowed.window->sheets()->clientDialog();
            return form && form->isVisible();
        });
        return form;
    }
    bool closed()
    {
        return waitFor([&] { return !app->clientDialog.get() && !windowed.window->sheets()->clientSheet(); });
    }
    static void type(QWidget* field, const QString& text)
    {
        QLineEdit* editor = dynamic_cast<PlainField*>(field) ? dynamic_cast<PlainField*>(field)->editor()
                                                            : dynamic_cast<SecretField*>(field)->editor();
        QTest::keyClicks(editor, text);
    }
    void fromClientMenu(const data::ClientRow& client, const QString& entry)
    {
        RootWindowHost host(app);
        QMenu menu;
        fillClientMenu(menu, host, client, MenuPlace::Card);
        for (auto* action : menu.actions())
            if (action->text() == entry) {
                action->trigger();
                return;
            }
        ADD_FAILURE() << "no menu entry " << entry.toStdString();
    }
    std::optional<data::ClientRow> saved(const std::string& name)
    {
        for (const auto& client : app->workspace.get()->clients())
            if (client.name == name)
                return client;
        return std::nullopt;
    }
};

} // namespace

TEST_F(ClientDialogApp, NewEditAndDuplicateGoThroughTheMainWindowIntoTheVault)
{
    startDemo();
    QTest::mouseClick(button(*windowed.window, "New client"), Qt::LeftButton);
    auto* form = shown();
    ASSERT_TRUE(form);
    EXPECT_EQ(form->title()->text(), "New client");
    EXPECT_TRUE(windowed.window->sheets()->clientSheet()->isModal());
    type(form->control("Name"), "lab");
    type(form->control("Host"), "10.0.0.5");
    type(form->control("Username"), "ann");
    type(form->control("Password"), "pw-1");
    QTest::mouseClick(form->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(closed());

    const auto lab = saved("lab");
    ASSERT_TRUE(lab);
    EXPECT_EQ(lab->host, "10.0.0.5");
    EXPECT_EQ(lab->username, "ann");
    EXPECT_EQ(lab->port, 22);
    ASSERT_TRUE(app->workspace.get()->secret(*lab, core::SecretRead::Unrecorded));
    EXPECT_EQ(app->workspace.get()->secret(*lab, core::SecretRead::Unrecorded)->password, "pw-1");
    auto* tree = all<Sidebar>(*windowed.window).front()->clientTree();
    EXPECT_TRUE(waitFor([&] {
        return tree->indexOfClient(lab->id).data(Qt::ToolTipRole).toString() == "Connect to lab";
    }));

    // Edit: the secret is not shown, and saving unchanged keeps it.
    fromClientMenu(*lab, "Edit\u2026");
    form = shown();
    ASSERT_TRUE(form);
    EXPECT_EQ(form->title()->text(), "Edit client");
    EXPECT_EQ(dynamic_cast<SecretField*>(form->control("Password"))->text(), "");
    EXPECT_EQ(dynamic_cast<PlainField*>(form->control("Name"))->text(), "lab");
    QTest::mouseClick(form->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(closed());
    EXPECT_EQ(app->workspace.get()->secret(*saved("lab"), core::SecretRead::Unrecorded)->password, "pw-1");
    EXPECT_EQ(app->workspace.get()->clients().size(), 4u);   // the three of the demo and this one

    // Duplicate: a new client named with " copy"; Escape closes it without saving.
    fromClientMenu(*lab, "Duplicate");
    form = shown();
    ASSERT_TRUE(form);
    EXPECT_EQ(form->title()->text(), "New client");
    EXPECT_EQ(dynamic_cast<PlainField*>(form->control("Name"))->text(), "lab copy");
    QTest::mouseClick(form->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(closed());
    EXPECT_FALSE(saved("lab copy"));

    // The window's own close of the sheet empties the root state's property.
    app->newClient();
    ASSERT_TRUE(shown());
    windowed.window->sheets()->clientSheet()->reject();
    EXPECT_TRUE(closed());
}

// A copy (Duplicate, saved through the dialog) of each of the demo's made-up clients still names
// its made-up address: connecting it from its card, and opening it in the background as Files
// and Tunnels do, neither looks its name up nor connects anywhere. The person's own client,
// saved after, is looked up and reached, so the recording sees what there is to see.
TEST_F(ClientDialogApp, ACopyOfAMadeUpDemoClientIsNeitherLookedUpNorContacted)
{
    testsupport::TcpServer device([](int fd) { testsupport::Socket::sendAll(fd, "raw-hello\r\n"); });
    startDemo();
    const auto seeded = app->workspace.get()->clients();
    ASSERT_EQ(seeded.size(), 3u);
    NetworkRecording network;
    for (const auto& made : seeded) {
        SCOPED_TRACE(made.name);
        fromClientMenu(made, "Duplicate");
        auto* form = shown();
        ASSERT_TRUE(form);
        // A saved password, as the person may give it: nothing to ask first, straight on to the
        // connect.
        app->clientDialog.get()->auth.set("password");
        ASSERT_TRUE(waitFor([&] { return form->control("Password") != nullptr; }));
        type(form->control("Password"), "pw-1");
        QTest::mouseClick(form->saveButton(), Qt::LeftButton);
        ASSERT_TRUE(closed());
        const auto copy = saved(made.name + " copy");
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->host, made.host);

        app->page.set(Page::Home);
        const auto tab = connectFromCard(copy->name);
        ASSERT_TRUE(tab);
        ASSERT_TRUE(settled(tab));
        ASSERT_TRUE(tab->status.get());
        EXPECT_EQ(tab->status.get()->text, Connections::demoRefusal);
        const auto behind = background(*copy);
        ASSERT_TRUE(waitFor([&] { return behind->done.load(); }));
        EXPECT_EQ(behind->error, Connections::demoRefusal);
    }
    EXPECT_EQ(network.lookups(), std::vector<std::string>{});
    EXPECT_EQ(network.connects(), std::vector<std::string>{});

    core::ClientDraft own;
    own.name = "my device";
    own.protocolName = "raw";
    own.host = "localhost";
    own.port = device.port();
    save(own);
    app->page.set(Page::Home);
    const auto reached = connectFromCard("my device");
    ASSERT_TRUE(reached);
    ASSERT_TRUE(settled(reached));
    EXPECT_TRUE(shows(reached, "raw-hello"));
    const auto lookups = network.lookups();
    EXPECT_NE(std::find(lookups.begin(), lookups.end(), "localhost"), lookups.end());
    const auto connects = network.connects();
    const std::string port = " " + std::to_string(device.port());
    EXPECT_TRUE(std::any_of(connects.begin(), connects.end(), [&](const std::string& seen) {
        return seen.size() > port.size() && seen.compare(seen.size() - port.size(), port.size(), port) == 0;
    }));
}

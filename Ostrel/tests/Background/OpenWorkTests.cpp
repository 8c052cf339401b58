// The work that quitting or locking would end, read from the running application: forwards of
// the tabs' and the background SSH connections, and the copies of the file panels, which the
// Transfer page's list once replaced.

#include "ComposedApp.h"

#include "Ostrel/Background/BackgroundFeature.h"
#include "Ostrel/Files/EditorWindow.h"
#include "Ostrel/Files/FilesPanelView.h"
#include "Ostrel/Files/FilesService.h"
#include "OstrelSessions/Ssh/SshConnection.h"
#include "OstrelSessions/Ssh/SshPortForwards.h"
#include "OstrelSessions/Ssh/SshSession.h"

#include "testsupport/TempHome.h"

namespace ostrel::app::test {
namespace {

using sessions::PortForwardKind;
using sessions::PortForwardSpec;

// Holds the copy on its "Already exists" question while `during` looks at the application.
class HeldQuestion : public AlertPresenter {
public:
    AlertAnswer run(const Alert&, const std::shared_ptr<AlertEnding>&) override
    {
        if (during)
            during();
        AlertAnswer out;
        out.button = 1;   // Cancel
        return out;
    }
    std::function<void()> during;
};

class OpenWorkTest : public ComposedApp {
protected:
    ~OpenWorkTest() override { EditorWindowController::closeAll(); }

    std::shared_ptr<sessions::SshConnection> connectionOf(const std::shared_ptr<SessionTab>& tab)
    {
        const auto ssh = std::dynamic_pointer_cast<sessions::SshSession>(tab->session());
        return ssh ? ssh->connection() : nullptr;
    }

    BackgroundController controller;
};

TEST_F(OpenWorkTest, NamesTheForwardsOfTabsAndBackgroundConnectionsAndNothingWhileSignedOut)
{
    signIn();
    controller.app = app;
    EXPECT_EQ(controller.work(), core::OpenWork{});
    sshClient("web-1");
    const auto db = sshClient("db");

    const auto tab = connectFromCard("web-1");
    ASSERT_TRUE(tab && settled(tab));
    const auto connection = connectionOf(tab);
    ASSERT_TRUE(connection);
    const auto local = connection->forwards()->start(PortForwardSpec{PortForwardKind::Local, "127.0.0.1", 0, "db.internal", 5432});

    const auto held = background(db);
    ASSERT_TRUE(waitFor([&] { return held->done.load(); }, 30s)) << held->error;
    ASSERT_TRUE(held->connection) << held->error;
    const auto socks = held->connection->forwards()->start(PortForwardSpec{PortForwardKind::Dynamic, "127.0.0.1", 0, {}, 0});
    const auto remote = held->connection->forwards()->start(PortForwardSpec{PortForwardKind::Remote, "127.0.0.1", 0, "127.0.0.1", 80});

    const std::vector<std::string> expected = {
        "127.0.0.1:" + std::to_string(local.boundPort) + " on this computer to db.internal:5432 through web-1",
        "SOCKS proxy on 127.0.0.1:" + std::to_string(socks.boundPort) + " through db",
        "port " + std::to_string(remote.boundPort) + " on db to 127.0.0.1:80 from this computer",
    };
    EXPECT_EQ(controller.work().tunnels, expected);
    const auto question = core::BackgroundLogic::confirmText(controller.work(), "Quitting Ostrel");
    ASSERT_TRUE(question);
    EXPECT_EQ(*question, "Quitting Ostrel will end:\n\n3 open tunnels:\n  \u2022 " + expected[0] + "\n  \u2022 " + expected[1]
                             + "\n  \u2022 " + expected[2] + "\n\nContinue?");

    // A stopped forward is no longer open work.
    connection->forwards()->stop(local.id);
    EXPECT_EQ(controller.work().tunnels, std::vector<std::string>(expected.begin() + 1, expected.end()));

    app->lock();
    ASSERT_TRUE(waitFor([&] { return !app->signedIn.get(); }));
    EXPECT_EQ(controller.work(), core::OpenWork{});
}

// The file panels' copies were counted and then overwritten by the Transfer page's list.
TEST_F(OpenWorkTest, ACopyOfAFilesWindowIsOpenWork)
{
    signIn();
    controller.app = app;
    const auto client = sshClient("db");
    testsupport::TempDir remote("ostrel-open-work");
    fs::permissions(remote.path(), fs::perms::all);
    testsupport::TempDir local;
    std::ofstream(local.path() / "big.bin") << std::string(1 << 20, 'x');
    std::ofstream(remote.path() / "big.bin") << "old";
    fs::permissions(remote.path() / "big.bin", fs::perms::all);

    const auto files = app->files();
    ASSERT_TRUE(files);
    files->openWindow(client);
    auto* body = files->window(client.id)->findChild<FilesPanelBody*>();
    ASSERT_TRUE(body);
    auto& model = *body->model();
    ASSERT_TRUE(waitFor([&] { return model.list->fs.get() && !model.list->loading.get(); }, 30s)) << model.list->status.get();
    model.list->go(remote.path().string(), Record::Yes);
    ASSERT_TRUE(waitFor([&] { return model.list->current.get() == remote.path().string() && !model.list->loading.get(); }));

    auto question = std::make_shared<HeldQuestion>();
    std::optional<core::OpenWork> during;
    question->during = [&] { during = controller.work(); };
    Prompts::setPresenter(question);
    model.upload({(local.path() / "big.bin").string()});
    ASSERT_TRUE(waitFor([&] { return during.has_value() && !model.busy.get(); }, 60s));
    Prompts::setPresenter(alerts);
    EXPECT_EQ(during->transfers, std::vector<std::string>{"Files: db"});
    EXPECT_TRUE(controller.work().transfers.empty());
}

} // namespace
} // namespace ostrel::app::test

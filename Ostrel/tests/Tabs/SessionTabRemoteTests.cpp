#include "Ostrel/Tabs/SessionTab.h"
#include "Ostrel/tests/FakeSession.h"

#include "OstrelAppCore/Terminal/ShellIntegration.h"
#include "OstrelPlatform/MainQueue.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace ostrel::app;
using ostrel::app::test::FakeSession;
using ostrel::platform::MainQueue;
using ostrel::sessions::ExecResult;
using ostrel::sessions::PortForwardInfo;
using ostrel::sessions::PortForwardSpec;
using namespace std::chrono_literals;

namespace {

// An SSH shell's connection as the tab sees it: scripted command results and forwards.
class FakeRemote : public RemoteShell, public ostrel::core::PortForwarder {
public:
    std::string shell = "bash";
    int64_t installCode = 0;
    int64_t failingPort = -1;

    ExecResult run(const ostrel::platform::ShellLine& command, double) override
    {
        std::lock_guard lock(m_mutex);
        commands.push_back(command.str());
        return {installCode, "", "", false};
    }
    std::optional<std::string> loginShell() override
    {
        std::lock_guard lock(m_mutex);
        commands.push_back("login shell?");
        return shell.empty() ? std::nullopt : std::optional(shell);
    }
    ostrel::core::PortForwarder& forwards() override { return *this; }
    std::vector<PortForwardInfo> list() const override
    {
        std::lock_guard lock(m_mutex);
        return running;
    }
    PortForwardInfo start(const PortForwardSpec& spec) override
    {
        std::lock_guard lock(m_mutex);
        if (spec.bindPort == failingPort)
            throw ostrel::Error("Address already in use.");
        PortForwardInfo info{{}, spec, spec.bindPort, true, std::nullopt};
        running.push_back(info);
        return info;
    }
    size_t started() const
    {
        std::lock_guard lock(m_mutex);
        return running.size();
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> commands;
    std::vector<PortForwardInfo> running;
};

std::shared_ptr<SessionTab> sshTab(std::shared_ptr<FakeSession>& session, const std::shared_ptr<FakeRemote>& remote,
                                   bool integration)
{
    auto tab = SessionTab::create("lab", ostrel::data::Guid::random(), std::nullopt, std::nullopt,
                                  [&session](int64_t, int64_t) {
                                      session = std::make_shared<FakeSession>();
                                      return std::static_pointer_cast<ostrel::sessions::TerminalSession>(session);
                                  });
    ostrel::data::ClientOptions options;
    options.shellIntegration = integration;
    options.tunnels = {{"local", "127.0.0.1", 8001, std::string("db"), 5432, true},
                       {"local", "127.0.0.1", 8002, std::string("db"), 5432, true},
                       {"local", "127.0.0.1", 8003, std::string("db"), 5432, false}};
    ostrel::data::ClientRow row;
    row.protocol = "ssh";
    row.name = "lab";
    row.options = options.json();
    tab->client = row;
    tab->remoteShell = [remote](const std::shared_ptr<ostrel::sessions::TerminalSession>&) { return remote; };
    return tab;
}

// The tabs' remote work is done once its task has let the remote go (`held` references stay:
// the test's and each tab's lookup) and what it posted has run.
bool remoteWorkDone(const std::shared_ptr<FakeRemote>& remote, long held)
{
    const bool done = MainQueue::runUntil([&] { return remote.use_count() == held; }, 10s);
    MainQueue::drain();
    return done;
}

} // namespace

TEST(SessionTabRemote, StartsSavedTunnelsOncePerConnectionAndInstallsIntegration)
{
    auto remote = std::make_shared<FakeRemote>();
    remote->failingPort = 8002;
    std::shared_ptr<FakeSession> session;
    auto tab = sshTab(session, remote, true);
    tab->connect();
    ASSERT_TRUE(MainQueue::runUntil(
        [&] { return session && session->written().find(ostrel::core::ShellIntegration::sourceLine(tab->emulator->markToken())) != std::string::npos; },
        10s));
    EXPECT_EQ(remote->started(), 1u);
    const auto& emulator = *tab->emulator;
    const std::string screen = emulator.textBetween(emulator.scrollbackCount(), 0,
                                                    emulator.scrollbackCount() + emulator.rows() - 1, emulator.cols() - 1);
    EXPECT_NE(screen.find("Tunnel 8002 could not start: Address already in use."),
              std::string::npos);
    EXPECT_EQ(remote->commands, (std::vector<std::string>{"login shell?", ostrel::core::ShellIntegration::installCommand}));

    // A second pane on the same connection finds the tunnel running and starts nothing more.
    remote->failingPort = -1;
    std::shared_ptr<FakeSession> second;
    auto pane = sshTab(second, remote, false);
    pane->connect();
    ASSERT_TRUE(MainQueue::runUntil([&] { return remote->started() == 2; }, 10s));
    ASSERT_TRUE(remoteWorkDone(remote, 3));
    EXPECT_EQ(remote->started(), 2u);   // only 8002, which had failed before
    tab->close();
    pane->close();
}

TEST(SessionTabRemote, LeavesOtherShellsAlone)
{
    for (const auto& [shell, code] : {std::pair<std::string, int64_t>{"fish", 0}, {"zsh", 1}}) {
        SCOPED_TRACE(shell);
        auto remote = std::make_shared<FakeRemote>();
        remote->shell = shell;
        remote->installCode = code;
        std::shared_ptr<FakeSession> session;
        auto tab = sshTab(session, remote, true);
        tab->connect();
        ASSERT_TRUE(MainQueue::runUntil(
            [&] {
                std::lock_guard lock(remote->m_mutex);
                return remote->commands.size() == (shell == "fish" ? 1u : 2u);
            },
            10s));
        ASSERT_TRUE(remoteWorkDone(remote, 2));
        EXPECT_EQ(session->written().find(ostrel::core::ShellIntegration::sourceLine(tab->emulator->markToken())), std::string::npos);
        tab->close();
    }
}

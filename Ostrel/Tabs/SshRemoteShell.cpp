#include "Ostrel/Tabs/SshRemoteShell.h"

#include "OstrelSessions/Ssh/SshConnection.h"
#include "OstrelSessions/Ssh/SshPortForwards.h"
#include "OstrelSessions/Ssh/SshSession.h"

namespace ostrel::app {

namespace {

class Forwarder : public core::PortForwarder {
public:
    explicit Forwarder(std::shared_ptr<sessions::SshPortForwards> forwards) : m_forwards(std::move(forwards)) {}
    std::vector<sessions::PortForwardInfo> list() const override { return m_forwards->list(); }
    sessions::PortForwardInfo start(const sessions::PortForwardSpec& spec) override { return m_forwards->start(spec); }

private:
    std::shared_ptr<sessions::SshPortForwards> m_forwards;
};

class SshRemote : public RemoteShell {
public:
    explicit SshRemote(std::shared_ptr<sessions::SshSession> session)
        : m_session(std::move(session)), m_forwards(m_session->forwards())
    {
    }
    sessions::ExecResult run(const platform::ShellLine& command, double timeoutSeconds) override
    {
        return m_session->run(command, timeoutSeconds);
    }
    std::optional<std::string> loginShell() override { return m_session->connection()->loginShell(); }
    core::PortForwarder& forwards() override { return m_forwards; }

private:
    std::shared_ptr<sessions::SshSession> m_session;
    Forwarder m_forwards;
};

} // namespace

std::shared_ptr<core::PortForwarder> forwarderOf(const std::shared_ptr<sessions::SshConnection>& connection)
{
    return std::make_shared<Forwarder>(connection->forwards());
}

std::shared_ptr<RemoteShell> remoteShellOf(const std::shared_ptr<sessions::TerminalSession>& session)
{
    if (auto ssh = std::dynamic_pointer_cast<sessions::SshSession>(session))
        return std::make_shared<SshRemote>(std::move(ssh));
    return nullptr;
}

} // namespace ostrel::app

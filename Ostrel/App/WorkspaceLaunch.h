#pragma once
// The launcher's view of the open vault: the workspace's clients, secrets, known hosts and
// audit chain. Main thread only, as the workspace is.

#include "Ostrel/Connections/Connections.h"

#include <memory>

namespace ostrel::core {
class Workspace;
}

namespace ostrel::app {

class WorkspaceLaunch : public LaunchWorkspace {
public:
    explicit WorkspaceLaunch(std::shared_ptr<core::Workspace> workspace) : m_workspace(std::move(workspace)) {}

    std::optional<data::ClientRow> client(const data::Guid& id) const override;
    std::optional<LaunchSecret> secret(const data::ClientRow& client, core::SecretRead read) override;
    KeyCheck checkHostKey(const std::string& host, int64_t port, const std::string& keyType,
                          const std::string& fingerprint) override;
    std::vector<std::string> knownKeyTypes(const std::string& host, int64_t port) override;
    void trustHostKey(const std::string& host, int64_t port, const std::string& keyType,
                      const std::string& fingerprint) override;
    void audit(const std::string& kind, const std::string& event, const std::string& target,
               const data::JSONValue& detail) override;

private:
    const std::shared_ptr<core::Workspace> m_workspace;
};

} // namespace ostrel::app

#include "Ostrel/App/WorkspaceLaunch.h"

#include "OstrelAppCore/Workspace/Workspace.h"

namespace ostrel::app {

std::optional<data::ClientRow> WorkspaceLaunch::client(const data::Guid& id) const
{
    return m_workspace->client(id);
}

std::optional<LaunchSecret> WorkspaceLaunch::secret(const data::ClientRow& client, core::SecretRead read)
{
    const auto secret = m_workspace->secret(client, read);
    if (!secret)
        return std::nullopt;
    return LaunchSecret{secret->password, secret->privateKey, secret->passphrase, secret->proxyPassword};
}

KeyCheck WorkspaceLaunch::checkHostKey(const std::string& host, int64_t port, const std::string& keyType,
                                       const std::string& fingerprint)
{
    const auto check = m_workspace->checkHostKey(host, port, keyType, fingerprint);
    switch (check.verdict) {
    case core::HostKeyVerdict::Trusted: return {KeyTrust::Trusted, std::nullopt, std::nullopt};
    case core::HostKeyVerdict::Changed: return {KeyTrust::Changed, check.previous, check.previousType};
    case core::HostKeyVerdict::Unknown: break;
    }
    return {KeyTrust::Unknown, std::nullopt, std::nullopt};
}

std::vector<std::string> WorkspaceLaunch::knownKeyTypes(const std::string& host, int64_t port)
{
    return m_workspace->knownHostKeyTypes(host, port);
}

void WorkspaceLaunch::trustHostKey(const std::string& host, int64_t port, const std::string& keyType,
                                   const std::string& fingerprint)
{
    m_workspace->trustHostKey(host, port, keyType, fingerprint);
}

void WorkspaceLaunch::audit(const std::string& kind, const std::string& event, const std::string& target,
                            const data::JSONValue& detail)
{
    m_workspace->audit(kind, event, target, detail);
}

} // namespace ostrel::app

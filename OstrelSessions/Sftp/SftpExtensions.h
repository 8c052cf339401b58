#pragma once
// The server's SFTP extensions that libssh2 does not speak, on a second SFTP channel of the
// connection that carries only them: its version reply lists what the server offers, and each
// request is one extended message answered by a status. Replacing a file in one step
// ("posix-rename@openssh.com") needs it, since the plain protocol's rename never replaces.
// Queue only: every call is made inside the connection's perform().

#include "OstrelPlatform/CancelToken.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

struct _LIBSSH2_CHANNEL;

namespace ostrel::sessions {

class SshConnection;

class SftpExtensions {
public:
    static constexpr const char* posixRename = "posix-rename@openssh.com";

    // Starts the channel and reads the server's list; throws when the server refuses it.
    static std::unique_ptr<SftpExtensions> open(SshConnection& connection, platform::Deadline deadline);
    SftpExtensions(SshConnection& connection, _LIBSSH2_CHANNEL* channel) : m_connection(connection), m_channel(channel) {}
    ~SftpExtensions();
    SftpExtensions(const SftpExtensions&) = delete;
    SftpExtensions& operator=(const SftpExtensions&) = delete;

    bool offers(const std::string& name) const { return m_offered.count(name) > 0; }
    // The server's status code for one extended request whose fields are all strings.
    unsigned long request(const std::string& name, const std::vector<std::string>& fields, platform::Deadline deadline);

private:
    void send(const std::string& packet, platform::Deadline deadline);
    std::string receive(platform::Deadline deadline);
    void readExactly(char* into, size_t size, platform::Deadline deadline);

    SshConnection& m_connection;
    _LIBSSH2_CHANNEL* m_channel;
    std::set<std::string> m_offered;
    uint32_t m_nextId = 1;
};

} // namespace ostrel::sessions

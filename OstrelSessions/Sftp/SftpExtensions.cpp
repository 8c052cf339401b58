#include "OstrelSessions/Sftp/SftpExtensions.h"

#include "OstrelSessions/Sftp/RemoteFile.h"
#include "OstrelSessions/Ssh/SshConnection.h"

#include <libssh2.h>

namespace ostrel::sessions {

namespace {

constexpr uint8_t FxpInit = 1;
constexpr uint8_t FxpVersion = 2;
constexpr uint8_t FxpStatus = 101;
constexpr uint8_t FxpExtended = 200;
// A version reply or status is small; a server that claims more is not believed.
constexpr uint32_t MaxReply = 256 * 1024;

void putU32(std::string& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += char((value >> shift) & 0xff);
}

void putString(std::string& out, const std::string& text)
{
    putU32(out, uint32_t(text.size()));
    out += text;
}

std::string packet(uint8_t type, const std::string& body)
{
    std::string out;
    putU32(out, uint32_t(body.size() + 1));
    out += char(type);
    return out + body;
}

struct Reader {
    const std::string& data;
    size_t at = 0;
    bool ok = true;
    uint32_t u32()
    {
        if (data.size() - at < 4) {
            ok = false;
            return 0;
        }
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | uint8_t(data[at++]);
        return value;
    }
    std::string string()
    {
        const uint32_t size = u32();
        if (!ok || data.size() - at < size) {
            ok = false;
            return {};
        }
        std::string out = data.substr(at, size);
        at += size;
        return out;
    }
};

} // namespace

std::unique_ptr<SftpExtensions> SftpExtensions::open(SshConnection& connection, platform::Deadline deadline)
{
    Ssh2Channel* channel = connection.openSessionChannel();
    auto extensions = std::make_unique<SftpExtensions>(connection, channel);
    for (;;) {
        const int rc = libssh2_channel_process_startup(channel, "subsystem", 9, "sftp", 4);
        if (rc == 0)
            break;
        if (rc != LIBSSH2_ERROR_EAGAIN)
            throw RemoteFileError("The server refused a second SFTP channel: " + connection.lastError());
        connection.waitSocket(deadline);
    }
    std::string init;
    putU32(init, 3);
    extensions->send(packet(FxpInit, init), deadline);
    const std::string reply = extensions->receive(deadline);
    if (reply.empty() || uint8_t(reply[0]) != FxpVersion)
        throw RemoteFileError("The server's SFTP channel did not start.");
    Reader read{reply, 1};
    read.u32();
    while (read.ok && read.at < reply.size()) {
        std::string name = read.string();
        read.string();
        if (read.ok)
            extensions->m_offered.insert(std::move(name));
    }
    return extensions;
}

SftpExtensions::~SftpExtensions()
{
    m_connection.freeChannel(m_channel);
}

unsigned long SftpExtensions::request(const std::string& name, const std::vector<std::string>& fields,
                                      platform::Deadline deadline)
{
    const uint32_t id = m_nextId++;
    std::string body;
    putU32(body, id);
    putString(body, name);
    for (const auto& field : fields)
        putString(body, field);
    send(packet(FxpExtended, body), deadline);
    for (;;) {
        const std::string reply = receive(deadline);
        Reader read{reply, 1};
        if (reply.empty() || uint8_t(reply[0]) != FxpStatus)
            throw RemoteFileError("The server answered an SFTP request with something else.");
        const uint32_t answered = read.u32();
        const uint32_t code = read.u32();
        if (!read.ok)
            throw RemoteFileError("The server answered an SFTP request with something else.");
        if (answered == id)
            return code;
    }
}

void SftpExtensions::send(const std::string& data, platform::Deadline deadline)
{
    size_t done = 0;
    while (done < data.size()) {
        const auto n = libssh2_channel_write(m_channel, data.data() + done, data.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n == LIBSSH2_ERROR_EAGAIN || n == 0) {
            m_connection.waitSocket(deadline);
        } else {
            throw RemoteFileError("The SFTP request could not be sent: " + m_connection.lastError());
        }
    }
}

void SftpExtensions::readExactly(char* into, size_t size, platform::Deadline deadline)
{
    size_t done = 0;
    while (done < size) {
        const auto n = libssh2_channel_read(m_channel, into + done, size - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n == LIBSSH2_ERROR_EAGAIN || (n == 0 && !libssh2_channel_eof(m_channel))) {
            m_connection.waitSocket(deadline);
        } else {
            throw RemoteFileError("The server closed its SFTP channel.");
        }
    }
}

std::string SftpExtensions::receive(platform::Deadline deadline)
{
    char head[4];
    readExactly(head, 4, deadline);
    uint32_t size = 0;
    for (char c : head)
        size = (size << 8) | uint8_t(c);
    if (size == 0 || size > MaxReply)
        throw RemoteFileError("The server sent an SFTP reply too large to read.");
    std::string body(size, '\0');
    readExactly(body.data(), size, deadline);
    return body;
}

} // namespace ostrel::sessions

#pragma once
// A telnet session: the stream base over TCP with TelnetProtocol in between. Replies owed to
// the server are queued before the data of the same read is delivered.

#include "OstrelSessions/Stream/StreamSessionBase.h"
#include "OstrelSessions/Stream/TcpConnector.h"
#include "OstrelSessions/Stream/TelnetProtocol.h"

namespace ostrel::sessions {

struct TelnetOptions {
    std::string host;
    int64_t port = 23;
    int64_t columns = 80;
    int64_t rows = 24;
    std::string terminalType = "xterm-256color";
    Seconds connectTimeout{15};

    bool operator==(const TelnetOptions&) const = default;
};

class TelnetSession : public StreamSessionBase {
public:
    explicit TelnetSession(TelnetOptions options);
    const TelnetOptions& options() const { return m_options; }
    bool serverEchoes() const;
    void resize(int cols, int rows) override;

protected:
    int openTransport(const platform::CancelToken& cancel) override;
    void onBytesReceived(ByteView bytes) override;
    Bytes encodeOutgoing(const std::string& text) override;

private:
    const TelnetOptions m_options;
    mutable std::mutex m_protocolLock;  // guards every use of m_telnet
    TelnetProtocol m_telnet;
};

} // namespace ostrel::sessions

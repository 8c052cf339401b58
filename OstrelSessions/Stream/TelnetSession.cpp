#include "OstrelSessions/Stream/TelnetSession.h"

namespace ostrel::sessions {

TelnetSession::TelnetSession(TelnetOptions options)
    : m_options(std::move(options)),
      m_telnet(m_options.terminalType, m_options.columns, m_options.rows)
{
}

bool TelnetSession::serverEchoes() const
{
    std::lock_guard lock(m_protocolLock);
    return m_telnet.serverEchoes();
}

int TelnetSession::openTransport(const platform::CancelToken& cancel)
{
    return TcpConnector::connect(m_options.host, int(m_options.port), m_options.connectTimeout, cancel);
}

void TelnetSession::onBytesReceived(ByteView bytes)
{
    Bytes data, replies;
    {
        std::lock_guard lock(m_protocolLock);
        m_telnet.process(bytes, data, replies);
    }
    if (!replies.empty())
        send(std::move(replies));
    if (!data.empty())
        emitBytes(data);
}

Bytes TelnetSession::encodeOutgoing(const std::string& text)
{
    std::lock_guard lock(m_protocolLock);
    return m_telnet.encodeOutgoing(asBytes(text));
}

void TelnetSession::resize(int cols, int rows)
{
    std::optional<Bytes> report;
    {
        std::lock_guard lock(m_protocolLock);
        report = m_telnet.setWindowSize(cols, rows);
    }
    if (report)
        send(std::move(*report));
}

} // namespace ostrel::sessions

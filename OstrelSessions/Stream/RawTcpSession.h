#pragma once
// A raw TCP stream shown in a terminal: plain UTF-8 both ways, the peer's close reported as
// exited, resize ignored.

#include "OstrelSessions/Stream/StreamSessionBase.h"
#include "OstrelSessions/Stream/TcpConnector.h"

namespace ostrel::sessions {

struct RawTcpOptions {
    std::string host;
    int64_t port = 0;
    Seconds connectTimeout{15};

    bool operator==(const RawTcpOptions&) const = default;
};

class RawTcpSession : public StreamSessionBase {
public:
    explicit RawTcpSession(RawTcpOptions options) : m_options(std::move(options)) {}
    const RawTcpOptions& options() const { return m_options; }

protected:
    int openTransport(const platform::CancelToken& cancel) override
    {
        return TcpConnector::connect(m_options.host, int(m_options.port), m_options.connectTimeout, cancel);
    }

private:
    RawTcpOptions m_options;
};

} // namespace ostrel::sessions

#include "OstrelSessions/Stream/TcpConnector.h"

#include "OstrelSessions/Net/Net.h"
#include "OstrelSessions/TerminalSession.h"

namespace ostrel::sessions {

int TcpConnector::connect(const std::string& host, int port, Seconds timeout, const platform::CancelToken& cancel)
{
    const auto deadline = platform::Clock::now() + std::chrono::duration_cast<platform::Clock::duration>(timeout);
    const std::string where = host + ":" + std::to_string(port);
    try {
        return Net::connect(host, port, deadline, cancel);
    } catch (const NetError& error) {
        if (error.timedOut())
            throw SessionError("Connecting to " + where + " timed out after "
                               + std::to_string(int64_t(timeout.count())) + " s.");
        throw SessionError("Cannot connect to " + where + ": " + error.message());
    }
}

} // namespace ostrel::sessions

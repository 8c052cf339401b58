#include "testsupport/OddSshServer.h"
#include "OstrelSourceDir.h"

#include <charconv>
#include <stdexcept>

namespace ostrel::testsupport {

OddSshServer::OddSshServer()
    : m_process(std::make_unique<ChildProcess>(std::vector<std::string>{
          "/usr/bin/python3", "-u", std::string(OSTREL_SOURCE_DIR) + "/testsupport/ssh/odd_server.py"}))
{
    constexpr std::string_view Ready = "listening ";
    const auto log = m_process->waitForLog(
        [&](const std::string& text) {
            const auto at = text.find(Ready);
            return at != std::string::npos && text.find('\n', at) != std::string::npos;
        },
        std::chrono::seconds(20));
    if (!log)
        throw std::runtime_error("The odd SSH server did not start:\n" + m_process->log());
    const auto at = log->find(Ready) + Ready.size();
    std::from_chars(log->data() + at, log->data() + log->size(), m_port);
    if (m_port <= 0)
        throw std::runtime_error("The odd SSH server named no port:\n" + *log);
}

} // namespace ostrel::testsupport

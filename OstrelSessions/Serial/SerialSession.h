#pragma once
// A serial line in a terminal: the stream base over a terminal device opened and set up from
// SerialOptions. A read of 0 bytes means the device went away.
//
// On Linux, mark and space parity use CMSPAR, RTS/CTS uses CRTSCTS and a rate without a
// termios constant is set exactly with termios2 (BOTHER). DSR/DTR flow control has no Linux
// equivalent and is refused before the device is touched.

#include "OstrelSessions/Serial/SerialOptions.h"
#include "OstrelSessions/Stream/StreamSessionBase.h"

namespace ostrel::sessions {

class SerialSession : public StreamSessionBase {
public:
    explicit SerialSession(SerialOptions options) : m_options(std::move(options)) {}
    const SerialOptions& options() const { return m_options; }

    // The checks made before the device is touched: the first failing one's sentence.
    static std::optional<std::string> settingsProblem(const SerialOptions& options);
    // How the session's end reads for a read that gave nothing more (`error` 0) or a read or
    // write that failed with `error`.
    static SessionClosed ended(int error);

protected:
    int openTransport(const platform::CancelToken& cancel) override;
    SessionClosed endOfStream() const override;
    SessionClosed transportFailed(int error) const override;

private:
    SerialOptions m_options;
};

// Sets an exact rate on a terminal device (termios2 with BOTHER); false when refused. Kept in a
// file of its own: the kernel's termios2 header clashes with the C library's termios.h.
bool setCustomSerialSpeed(int fd, uint32_t rate);

} // namespace ostrel::sessions

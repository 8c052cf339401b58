#pragma once
// The telnet protocol (RFC 854) as this client speaks it: it never starts a negotiation; it
// lets the server echo, suppress go-ahead and send binary, agrees to send binary and suppress
// go-ahead itself and to report its terminal type (RFC 1091) and window size (RFC 1073), and
// refuses everything else. Parse state carries over between reads, so commands split across
// reads are handled. Not thread-safe: its owner holds a lock around every call.

#include "OstrelPlatform/Bytes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::sessions {

class TelnetProtocol {
public:
    static constexpr uint8_t Iac = 255;
    static constexpr uint8_t Dont = 254;
    static constexpr uint8_t Do = 253;
    static constexpr uint8_t Wont = 252;
    static constexpr uint8_t Will = 251;
    static constexpr uint8_t Sb = 250;
    static constexpr uint8_t Se = 240;
    static constexpr uint8_t OptBinary = 0;
    static constexpr uint8_t OptEcho = 1;
    static constexpr uint8_t OptSuppressGoAhead = 3;
    static constexpr uint8_t OptTerminalType = 24;
    static constexpr uint8_t OptNaws = 31;

    // The terminal type is reported as ASCII: every byte of 128 or more becomes '?'.
    TelnetProtocol(const std::string& terminalType, int64_t cols, int64_t rows);

    // Splits received bytes into terminal data and the replies owed to the server.
    void process(ByteView bytes, Bytes& data, Bytes& replies);
    // Records the size; the window-size report to send when that option is agreed.
    std::optional<Bytes> setWindowSize(int64_t cols, int64_t rows);
    // Typed bytes escaped for the wire: IAC doubled, a bare CR sent as CR NUL outside binary.
    Bytes encodeOutgoing(ByteView bytes) const;

    bool serverEchoes() const { return m_remote[OptEcho]; }
    bool windowSizeEnabled() const { return m_local[OptNaws]; }

private:
    enum class ParseState : uint8_t { Data, Command, Option, Subnegotiation, SubnegotiationCommand };

    void negotiate(uint8_t command, uint8_t option, Bytes& replies);
    void appendWindowSize(Bytes& replies) const;
    void endSubnegotiation(Bytes& replies);

    std::array<bool, 256> m_local{};    // options this side performs
    std::array<bool, 256> m_remote{};   // options the server performs
    Bytes m_subnegotiation;             // at most MaxSubnegotiation bytes
    Bytes m_terminalType;
    ParseState m_parse = ParseState::Data;
    uint8_t m_pendingCommand = 0;
    bool m_lastWasCarriageReturn = false;
    int64_t m_cols;
    int64_t m_rows;
};

} // namespace ostrel::sessions

#include "OstrelSessions/Stream/TelnetProtocol.h"

namespace ostrel::sessions {

namespace {
// A peer-controlled length: longer subnegotiations are cut, their first bytes still judged.
constexpr size_t MaxSubnegotiation = 1024;
constexpr uint8_t Is = 0;
constexpr uint8_t SendRequest = 1;
} // namespace

TelnetProtocol::TelnetProtocol(const std::string& terminalType, int64_t cols, int64_t rows)
    : m_cols(cols), m_rows(rows)
{
    for (const unsigned char c : terminalType)
        m_terminalType.push_back(c >= 128 ? uint8_t('?') : c);
}

void TelnetProtocol::process(ByteView bytes, Bytes& data, Bytes& replies)
{
    for (const uint8_t b : bytes) {
        switch (m_parse) {
        case ParseState::Data:
            if (b == Iac) {
                m_parse = ParseState::Command;
            } else if (b == 0 && m_lastWasCarriageReturn && !m_remote[OptBinary]) {
                m_lastWasCarriageReturn = false;   // CR NUL is a bare carriage return
            } else {
                data.push_back(b);
                m_lastWasCarriageReturn = b == 13;
            }
            break;
        case ParseState::Command:
            if (b == Will || b == Wont || b == Do || b == Dont) {
                m_pendingCommand = b;
                m_parse = ParseState::Option;
            } else if (b == Sb) {
                m_subnegotiation.clear();
                m_parse = ParseState::Subnegotiation;
            } else if (b == Iac) {
                data.push_back(Iac);
                m_lastWasCarriageReturn = false;
                m_parse = ParseState::Data;
            } else {
                m_parse = ParseState::Data;      // NOP, GA, a stray SE and the rest
            }
            break;
        case ParseState::Option:
            negotiate(m_pendingCommand, b, replies);
            m_parse = ParseState::Data;
            break;
        case ParseState::Subnegotiation:
            if (b == Iac)
                m_parse = ParseState::SubnegotiationCommand;
            else if (m_subnegotiation.size() < MaxSubnegotiation)
                m_subnegotiation.push_back(b);
            break;
        case ParseState::SubnegotiationCommand:
            if (b == Se) {
                endSubnegotiation(replies);
                m_parse = ParseState::Data;
            } else {
                if (b == Iac && m_subnegotiation.size() < MaxSubnegotiation)
                    m_subnegotiation.push_back(Iac);
                m_parse = ParseState::Subnegotiation;
            }
            break;
        }
    }
}

void TelnetProtocol::endSubnegotiation(Bytes& replies)
{
    if (m_subnegotiation.size() < 2 || m_subnegotiation[0] != OptTerminalType
        || m_subnegotiation[1] != SendRequest || !m_local[OptTerminalType])
        return;
    replies.insert(replies.end(), {Iac, Sb, OptTerminalType, Is});
    replies.insert(replies.end(), m_terminalType.begin(), m_terminalType.end());
    replies.insert(replies.end(), {Iac, Se});
}

void TelnetProtocol::negotiate(uint8_t command, uint8_t option, Bytes& replies)
{
    auto reply = [&](uint8_t answer) { replies.insert(replies.end(), {Iac, answer, option}); };
    switch (command) {
    case Will:
        if (option == OptBinary || option == OptEcho || option == OptSuppressGoAhead) {
            if (!m_remote[option]) {
                m_remote[option] = true;
                reply(Do);
            }
        } else {
            reply(Dont);
        }
        break;
    case Wont:
        if (m_remote[option]) {
            m_remote[option] = false;
            reply(Dont);
        }
        break;
    case Do:
        if (option == OptBinary || option == OptSuppressGoAhead || option == OptTerminalType || option == OptNaws) {
            if (!m_local[option]) {
                m_local[option] = true;
                reply(Will);
                if (option == OptNaws)
                    appendWindowSize(replies);
            }
        } else {
            reply(Wont);
        }
        break;
    case Dont:
        if (m_local[option]) {
            m_local[option] = false;
            reply(Wont);
        }
        break;
    }
}

void TelnetProtocol::appendWindowSize(Bytes& replies) const
{
    replies.insert(replies.end(), {Iac, Sb, OptNaws});
    for (const int64_t value : {m_cols, m_rows}) {
        for (const uint8_t byte : {uint8_t((value >> 8) & 0xFF), uint8_t(value & 0xFF)}) {
            replies.push_back(byte);
            if (byte == Iac)
                replies.push_back(Iac);
        }
    }
    replies.insert(replies.end(), {Iac, Se});
}

std::optional<Bytes> TelnetProtocol::setWindowSize(int64_t cols, int64_t rows)
{
    m_cols = cols;
    m_rows = rows;
    if (!m_local[OptNaws])
        return std::nullopt;
    Bytes report;
    appendWindowSize(report);
    return report;
}

Bytes TelnetProtocol::encodeOutgoing(ByteView bytes) const
{
    Bytes out;
    out.reserve(bytes.size() + 8);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t b = bytes[i];
        out.push_back(b);
        if (b == 13 && !m_local[OptBinary] && (i + 1 == bytes.size() || bytes[i + 1] != 10))
            out.push_back(0);
        if (b == Iac)
            out.push_back(Iac);
    }
    return out;
}

} // namespace ostrel::sessions

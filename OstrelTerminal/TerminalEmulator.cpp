#include "OstrelTerminal/TerminalEmulator.h"

#include "OstrelTerminal/CharWidth.h"
#include "OstrelTerminal/EmulatorDispatch.h"
#include "OstrelTerminal/Utf8Scan.h"

#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Utf8.h"

#include <array>
#include <algorithm>

namespace ostrel::terminal {

namespace {

constexpr char32_t Esc = 0x1B;
constexpr char32_t Bel = 0x07;
namespace Utf8 = platform::Utf8;

using ControlHandler = void (*)(Screen&);

// The C0 controls that do something; the rest (NUL, BEL, CAN, SUB...) are ignored.
constexpr std::array<ControlHandler, 32> Controls = [] {
    std::array<ControlHandler, 32> table{};
    table[0x08] = [](Screen& s) { s.backspace(); };
    table[0x09] = [](Screen& s) { s.tab(); };
    table[0x0A] = table[0x0B] = table[0x0C] = [](Screen& s) { s.lineFeed(); };
    table[0x0D] = [](Screen& s) { s.carriageReturn(); };
    table[0x0E] = [](Screen& s) { s.selectCharset(1); };
    table[0x0F] = [](Screen& s) { s.selectCharset(0); };
    return table;
}();

} // namespace

TerminalEmulator::TerminalEmulator(int64_t cols, int64_t rows) : m_screen(cols, rows)
{
    m_osc.reserve(256);
}

int TerminalEmulator::width(uint32_t scalar) { return charWidth(scalar); }

void TerminalEmulator::feed(std::string_view text)
{
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    auto end = p + text.size();
    if (m_pendingLength > 0 && p < end) {
        // Finish the scalar cut at the end of the previous batch.
        unsigned char joined[8];
        size_t have = m_pendingLength;
        std::copy(m_pendingUtf8, m_pendingUtf8 + have, joined);
        size_t extra = std::min<size_t>(static_cast<size_t>(end - p), 4);
        std::copy(p, p + extra, joined + have);
        const Utf8::Sequence sequence = Utf8::sequenceAt(joined, joined + have + extra);
        if (sequence.cut) {
            std::copy(joined, joined + have + extra, m_pendingUtf8);
            m_pendingLength = have + extra;
            ++m_version;
            return;
        }
        m_pendingLength = 0;
        p += sequence.length - have;
        step(sequence.scalar);
    }
    feedBytes(p, end);
    ++m_version;
}

void TerminalEmulator::feedBytes(const unsigned char* p, const unsigned char* end)
{
    while (p < end) {
        unsigned char b = *p;
        if (m_state == State::ground && b >= 0x20 && b != 0x7F) {
            p = printText(p, end);
            if (p == end || *p < 0x80)
                continue;
            // Only a sequence cut off by the end stops the text before a control.
            m_pendingLength = static_cast<size_t>(end - p);
            std::copy(p, end, m_pendingUtf8);
            return;
        }
        if (b < 0x80) {
            // Control sequences are most of what programs send besides text: "ESC [" goes
            // straight to the parameters, which are most of a sequence's bytes, and a final
            // character right after them straight to its handler, as the states would take them.
            if (b == Esc && m_state == State::ground && end - p >= 2 && p[1] == '[') {
                m_params.clear();
                m_csiPrefix = 0;
                m_interByte = 0;
                m_state = State::csiParam;
                p += 2;
            } else {
                step(b);
                ++p;
            }
            if (m_state == State::csiParam) {
                p = m_params.read(p, end);
                if (p < end && *p >= 0x40 && *p <= 0x7E) {
                    m_state = State::ground;
                    Dispatch::csi(*this, *p++);
                }
            }
            continue;
        }
        const Utf8::Sequence sequence = Utf8::sequenceAt(p, end);
        if (sequence.cut) {
            m_pendingLength = static_cast<size_t>(end - p);
            std::copy(p, end, m_pendingUtf8);
            return;
        }
        p += sequence.length;
        step(sequence.scalar);
    }
}

// Text up to the next control goes to the screen in runs, not a character at a time: long
// pieces of plain ASCII as their bytes, the rest decoded straight into cells. Stops at a
// control, the end, or a sequence the end cuts off.
const unsigned char* TerminalEmulator::printText(const unsigned char* p, const unsigned char* end)
{
    while (p < end) {
        if (*p < 0x80) {
            const unsigned char* ascii = utf8scan::printableAsciiEnd(p, end);
            if (ascii == p)
                break;
            if (ascii - p >= Screen::LongAscii || ascii == end || *ascii < 0x80) {
                m_screen.printAscii(reinterpret_cast<const char*>(p), static_cast<size_t>(ascii - p));
                p = ascii;
                continue;
            }
        }
        if (const unsigned char* next = m_screen.printUtf8(p, end); next != p) {
            p = next;
            continue;
        }
        // What the run leaves: a malformed sequence, or one of the last bytes.
        if (*p < 0x80) {
            m_screen.print(*p++);
            continue;
        }
        const Utf8::Sequence sequence = Utf8::sequenceAt(p, end);
        if (sequence.cut)
            break;
        m_screen.print(sequence.scalar);
        p += sequence.length;
    }
    return p;
}

void TerminalEmulator::resize(int64_t cols, int64_t rows)
{
    if (m_screen.resize(cols, rows))
        ++m_version;
}

void TerminalEmulator::clearScrollback()
{
    m_screen.clearScrollback();
    ++m_version;
}

void TerminalEmulator::reply(const std::string& text)
{
    if (respond)
        respond(text);
}

void TerminalEmulator::step(char32_t c)
{
    switch (m_state) {
    case State::ground:
        if (c < 0x20 || c == 0x7F)
            Dispatch::executeControl(*this, c);
        else
            m_screen.print(c);
        return;
    case State::escape:
        Dispatch::escape(*this, c);
        return;
    case State::escapeInter:
        if (c >= 0x30 && c <= 0x7E) {
            m_state = State::ground;
            Dispatch::escapeFinal(*this, c);
        } else if (c >= 0x20 && c <= 0x2F) {
            m_moreInter = true;
        } else if (c < 0x20) {
            Dispatch::executeControl(*this, c);
        } else if (c != 0x7F) {
            m_state = State::ground;
        }
        return;
    case State::csiParam:
        if (c >= 0x20 && c <= 0x2F) {
            m_interByte = c;
            m_state = State::csiInter;
        } else if ((c == '<' || c == '=' || c == '>' || c == '?') && m_params.empty()) {
            m_csiPrefix = c;
        } else if (c >= 0x30 && c <= 0x3F) {
            m_params.append(c);
        } else if (c >= 0x40 && c <= 0x7E) {
            m_state = State::ground;
            Dispatch::csi(*this, c);
        } else if (c == Esc) {
            m_state = State::escape;
        } else if (c < 0x20) {
            Dispatch::executeControl(*this, c);
        } else {
            m_state = State::ground;
        }
        return;
    case State::csiInter:
    case State::csiIgnore:
        // Parameters after an intermediate make the sequence malformed: it still runs to its
        // final character, which then does nothing.
        if (c >= 0x40 && c <= 0x7E) {
            const bool ignored = m_state == State::csiIgnore;
            m_state = State::ground;
            if (!ignored)
                Dispatch::csi(*this, c);
            else
                m_screen.forgetLast();
        } else if (c >= 0x30 && c <= 0x3F) {
            m_state = State::csiIgnore;
        } else if (c == Esc) {
            m_state = State::escape;
        } else if (c < 0x20) {
            Dispatch::executeControl(*this, c);
        } else if (c > 0x7F) {
            m_state = State::ground;
        }
        return;
    case State::osc:
        if (c == Esc)
            m_state = State::oscEsc;
        else if (c == Bel)
            Dispatch::endOsc(*this);
        else if (m_osc.size() < MaxOscLength && !(c >= 0xD800 && c <= 0xDFFF) && c <= 0x10FFFF)
            m_osc.push_back(c);
        return;
    case State::oscEsc:
        if (c == '\\') {
            Dispatch::endOsc(*this);
        } else {
            m_osc.clear();
            Dispatch::escape(*this, c);
        }
        return;
    case State::ignore:
        if (c == Esc)
            m_state = State::ignoreEsc;
        else if (c == Bel)
            m_state = State::ground;
        return;
    case State::ignoreEsc:
        m_state = c == '\\' ? State::ground : State::ignore;
        return;
    }
}

void TerminalEmulator::Dispatch::executeControl(Emulator& e, char32_t c)
{
    if (c == Esc) {
        e.m_params.clear();
        e.m_csiPrefix = 0;
        e.m_state = State::escape;
        return;
    }
    e.m_screen.forgetLast();
    if (c < Controls.size() && Controls[c])
        Controls[c](e.m_screen);
}

void TerminalEmulator::Dispatch::escape(Emulator& e, char32_t c)
{
    using Handler = void (*)(Emulator&, char32_t);
    // Indexed by the character after ESC; characters without an entry are dropped.
    static constexpr std::array<Handler, 128> Escapes = [] {
        std::array<Handler, 128> t{};
        t[0x1B] = [](Emulator& em, char32_t) { em.m_state = State::escape; };
        // Intermediates: a character set designation, the alignment pattern, or a sequence
        // this terminal does not know, ignored as a whole at its final character.
        for (char32_t i = 0x20; i <= 0x2F; ++i)
            t[i] = [](Emulator& em, char32_t ch) {
                em.m_interByte = ch;
                em.m_moreInter = false;
                em.m_state = State::escapeInter;
            };
        t['7'] = [](Emulator& em, char32_t) { em.m_screen.saveCursor(); };
        t['8'] = [](Emulator& em, char32_t) { em.m_screen.restoreCursor(); };
        t['D'] = [](Emulator& em, char32_t) { em.m_screen.lineFeed(); };
        t['E'] = [](Emulator& em, char32_t) { em.m_screen.nextLine(); };
        t['M'] = [](Emulator& em, char32_t) { em.m_screen.reverseIndex(); };
        t['H'] = [](Emulator& em, char32_t) { em.m_screen.setTabStop(); };
        // Device control and the other string types are skipped up to their terminator.
        t['P'] = t['X'] = t['^'] = t['_'] = [](Emulator& em, char32_t) { em.m_state = State::ignore; };
        t['['] = [](Emulator& em, char32_t) {
            em.m_params.clear();
            em.m_csiPrefix = 0;
            em.m_interByte = 0;
            em.m_state = State::csiParam;
        };
        t[']'] = [](Emulator& em, char32_t) {
            em.m_osc.clear();
            em.m_state = State::osc;
        };
        t['c'] = [](Emulator& em, char32_t) { fullReset(em); };
        return t;
    }();
    e.m_state = State::ground;
    // A control sequence decides at its final character whether it repeats the last one.
    if (c != '[')
        e.m_screen.forgetLast();
    if (c < Escapes.size() && Escapes[c])
        Escapes[c](e, c);
}

void TerminalEmulator::Dispatch::escapeFinal(Emulator& e, char32_t c)
{
    const char32_t inter = e.m_interByte;
    if (inter == '(' || inter == ')')
        // A name of more than one character is never the DEC special graphics set.
        e.m_screen.designate(inter == '(' ? 0 : 1, c == '0' && !e.m_moreInter);
    else if (inter == '#' && c == '8' && !e.m_moreInter)
        e.m_screen.fillWithE();
}

void TerminalEmulator::Dispatch::fullReset(Emulator& e)
{
    e.m_screen.reset();
    e.m_cursorVisible = true;
    e.m_appCursorKeys = false;
    e.m_bracketedPaste = false;
    e.m_atMarkedPrompt = false;
    e.m_askedAtPrompt = false;
    e.m_mouseTracking = false;
}

std::string TerminalEmulator::recentText(int64_t lines) const
{
    return m_screen.logicalText(lines);
}

} // namespace ostrel::terminal

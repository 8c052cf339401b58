// Control sequences: the final-character table, the DEC private modes and SGR.

#include "OstrelTerminal/EmulatorDispatch.h"

#include <algorithm>
#include <array>
#include <string>

namespace ostrel::terminal {

namespace {

// Counts beyond any screen size act the same as the screen size; capping them keeps the
// cursor arithmetic clear of overflow.
constexpr int64_t MaxCount = int64_t{1} << 32;

int64_t countOf(const CsiParams& p) { return std::min(p.count(), MaxCount); }
int64_t minusOneOf(const CsiParams& p, size_t i) { return std::min(p.minusOne(i), MaxCount); }

uint32_t directColour(const CsiParams& p, size_t first)
{
    auto component = [&p](size_t k) { return static_cast<uint32_t>(std::clamp<int64_t>(p[k], 0, 255)); };
    return 0xFF000000u | component(first) << 16 | component(first + 1) << 8 | component(first + 2);
}

// A code with sub-parameters [from, to): 38:5:n, 38:2:r:g:b or 38:2:space:r:g:b, the same for
// 48 and 58, and 4:n, the underline style (0 none, anything else an underline). False for
// other codes: their sub-parameters mean nothing here, and the code itself applies.
bool colonForm(Pen& pen, int64_t code, const CsiParams& p, size_t from, size_t to)
{
    const size_t count = to - from;
    if (code == 38 || code == 48 || code == 58) {
        uint32_t ignored = 0;
        uint32_t& target = code == 38 ? pen.fg : code == 48 ? pen.bg : ignored;
        if (p[from] == 5 && count >= 2)
            target = standardPalette()[static_cast<size_t>(std::clamp<int64_t>(p[from + 1], 0, 255))];
        else if (p[from] == 2 && count >= 5)
            target = directColour(p, from + 2);
        else if (p[from] == 2 && count == 4)
            target = directColour(p, from + 1);
        return true;
    }
    if (code == 4) {
        if (p[from] == 0)
            pen.attr.remove(Attrs::underline);
        else
            pen.attr.insert(Attrs::underline);
        return true;
    }
    return false;
}

bool anyParamIs(const CsiParams& p, int64_t value)
{
    for (size_t i = 0; i < p.size(); ++i)
        if (p[i] == value)
            return true;
    return false;
}

} // namespace

void TerminalEmulator::Dispatch::csi(Emulator& e, char32_t final)
{
    using Handler = void (*)(Emulator&, const CsiParams&);
    // Indexed by final character - 0x40; finals without an entry are ignored.
    static constexpr std::array<Handler, 0x3F> Finals = [] {
        std::array<Handler, 0x3F> t{};
        auto at = [&t](char f) -> Handler& { return t[static_cast<size_t>(f - 0x40)]; };
        at('A') = [](Emulator& em, const CsiParams& p) {
            em.m_screen.moveTo(em.m_screen.relativeRow() - countOf(p), em.m_screen.cursorX());
        };
        at('B') = at('e') = [](Emulator& em, const CsiParams& p) {
            em.m_screen.moveTo(em.m_screen.relativeRow() + countOf(p), em.m_screen.cursorX());
        };
        at('C') = at('a') = [](Emulator& em, const CsiParams& p) { em.m_screen.cursorForward(countOf(p)); };
        at('D') = [](Emulator& em, const CsiParams& p) { em.m_screen.cursorBack(countOf(p)); };
        at('E') = [](Emulator& em, const CsiParams& p) {
            em.m_screen.moveTo(em.m_screen.relativeRow() + countOf(p), 0);
        };
        at('F') = [](Emulator& em, const CsiParams& p) {
            em.m_screen.moveTo(em.m_screen.relativeRow() - countOf(p), 0);
        };
        at('G') = at('`') = [](Emulator& em, const CsiParams& p) {
            em.m_screen.moveTo(em.m_screen.relativeRow(), minusOneOf(p, 0));
        };
        at('H') = at('f') = [](Emulator& em, const CsiParams& p) {
            em.m_screen.moveTo(minusOneOf(p, 0), minusOneOf(p, 1));
        };
        at('d') = [](Emulator& em, const CsiParams& p) {
            em.m_screen.moveTo(minusOneOf(p, 0), em.m_screen.cursorX());
        };
        at('J') = [](Emulator& em, const CsiParams& p) { em.m_screen.eraseInDisplay(p.at(0)); };
        at('K') = [](Emulator& em, const CsiParams& p) { em.m_screen.eraseInLine(p.at(0)); };
        at('L') = [](Emulator& em, const CsiParams& p) { em.m_screen.insertLines(countOf(p)); };
        at('M') = [](Emulator& em, const CsiParams& p) { em.m_screen.deleteLines(countOf(p)); };
        at('@') = [](Emulator& em, const CsiParams& p) { em.m_screen.insertChars(countOf(p)); };
        at('P') = [](Emulator& em, const CsiParams& p) { em.m_screen.deleteChars(countOf(p)); };
        at('X') = [](Emulator& em, const CsiParams& p) { em.m_screen.eraseChars(countOf(p)); };
        at('S') = [](Emulator& em, const CsiParams& p) { em.m_screen.scrollUp(countOf(p)); };
        at('T') = [](Emulator& em, const CsiParams& p) { em.m_screen.scrollDown(countOf(p)); };
        at('I') = [](Emulator& em, const CsiParams& p) { em.m_screen.tab(countOf(p)); };
        at('Z') = [](Emulator& em, const CsiParams& p) { em.m_screen.backTab(countOf(p)); };
        at('g') = [](Emulator& em, const CsiParams& p) {
            if (p.at(0) == 0)
                em.m_screen.clearTabStop();
            else if (p.at(0) == 3)
                em.m_screen.clearAllTabStops();
        };
        at('b') = [](Emulator& em, const CsiParams& p) { em.m_screen.repeatLast(countOf(p)); };
        at('m') = [](Emulator& em, const CsiParams&) { selectGraphicRendition(em); };
        at('r') = [](Emulator& em, const CsiParams& p) {
            int64_t top = p.minusOne(0);
            int64_t last = (p.size() >= 2 && p[1] >= 1 ? p[1] : em.m_screen.rows()) - 1;
            if (top < last && last < em.m_screen.rows())
                em.m_screen.setScrollRegion(top, last);
        };
        at('s') = [](Emulator& em, const CsiParams&) { em.m_screen.saveCursor(); };
        at('u') = [](Emulator& em, const CsiParams&) { em.m_screen.restoreCursor(); };
        at('h') = [](Emulator& em, const CsiParams& p) {
            if (anyParamIs(p, 4))
                em.m_screen.setInsertMode(true);
        };
        at('l') = [](Emulator& em, const CsiParams& p) {
            if (anyParamIs(p, 4))
                em.m_screen.setInsertMode(false);
        };
        at('n') = [](Emulator& em, const CsiParams& p) {
            if (p.at(0) == 5)
                em.reply("\x1b[0n");
            else if (p.at(0) == 6)
                em.reply("\x1b[" + std::to_string(em.m_screen.relativeRow() + 1) + ";" +
                         std::to_string(em.m_screen.cursorX() + 1) + "R");
        };
        at('c') = [](Emulator& em, const CsiParams&) { em.reply("\x1b[?62;4c"); };
        return t;
    }();

    CsiParams& params = e.m_params;
    params.finish();
    const bool repeats = final == 'b' && e.m_csiPrefix == 0 && e.m_interByte == 0;
    if (!repeats)
        e.m_screen.forgetLast();
    // Sequences with an intermediate (cursor style, soft reset, the many "$" and "#" ones) are
    // none this terminal acts on: each is ignored whole, not run as the sequence without it.
    if (params.overflowed() || e.m_interByte != 0) {
        e.m_interByte = 0;
        return;
    }
    switch (e.m_csiPrefix) {
    case '?':
        if (final == 'h' || final == 'l')
            decModes(e, final == 'h');
        return;
    case '>':
        if (final == 'c')
            e.reply("\x1b[>0;10;1c");
        return;
    case 0:
        break;
    default:
        return;
    }
    if (Handler h = Finals[final - 0x40])
        h(e, params);
}

void TerminalEmulator::Dispatch::decModes(Emulator& e, bool set)
{
    struct Mode {
        int64_t number;
        void (*apply)(Emulator&, bool);
    };
    static constexpr Mode Modes[] = {
        {1, [](Emulator& em, bool on) { em.m_appCursorKeys = on; }},
        {6, [](Emulator& em, bool on) { em.m_screen.setOriginMode(on); }},
        {7, [](Emulator& em, bool on) { em.m_screen.setAutoWrap(on); }},
        {25, [](Emulator& em, bool on) { em.m_cursorVisible = on; }},
        {47, [](Emulator& em, bool on) { em.m_screen.switchScreen(on, CursorSave::No); }},
        {1000, [](Emulator& em, bool on) { em.m_mouseTracking = on; }},
        {1002, [](Emulator& em, bool on) { em.m_mouseTracking = on; }},
        {1003, [](Emulator& em, bool on) { em.m_mouseTracking = on; }},
        {1047, [](Emulator& em, bool on) { em.m_screen.switchScreen(on, CursorSave::No); }},
        {1049, [](Emulator& em, bool on) { em.m_screen.switchScreen(on, CursorSave::Yes); }},
        {2004, [](Emulator& em, bool on) {
             em.m_bracketedPaste = on;
             if (on && em.m_atMarkedPrompt)
                 em.m_askedAtPrompt = true;
         }},
    };
    const CsiParams& p = e.m_params;
    for (size_t i = 0; i < p.size(); ++i)
        for (const Mode& mode : Modes)
            if (mode.number == p[i])
                mode.apply(e, set);
}

void TerminalEmulator::Dispatch::selectGraphicRendition(Emulator& e)
{
    using Effect = void (*)(Pen&, int64_t code);
    constexpr size_t Codes = 108;
    static constexpr std::array<Effect, Codes> Effects = [] {
        std::array<Effect, Codes> t{};
        t[0] = [](Pen& pen, int64_t) { pen = Pen{}; };
        t[1] = [](Pen& pen, int64_t) { pen.attr.insert(Attrs::bold); };
        t[2] = [](Pen& pen, int64_t) { pen.attr.insert(Attrs::faint); };
        t[3] = [](Pen& pen, int64_t) { pen.attr.insert(Attrs::italic); };
        t[4] = t[21] = [](Pen& pen, int64_t) { pen.attr.insert(Attrs::underline); };  // 21: double
        t[7] = [](Pen& pen, int64_t) { pen.attr.insert(Attrs::reverse); };
        t[8] = [](Pen& pen, int64_t) { pen.attr.insert(Attrs::conceal); };
        t[9] = [](Pen& pen, int64_t) { pen.attr.insert(Attrs::strike); };
        t[22] = [](Pen& pen, int64_t) { pen.attr.remove(Attrs::bold | Attrs::faint); };
        t[23] = [](Pen& pen, int64_t) { pen.attr.remove(Attrs::italic); };
        t[24] = [](Pen& pen, int64_t) { pen.attr.remove(Attrs::underline); };
        t[27] = [](Pen& pen, int64_t) { pen.attr.remove(Attrs::reverse); };
        t[28] = [](Pen& pen, int64_t) { pen.attr.remove(Attrs::conceal); };
        t[29] = [](Pen& pen, int64_t) { pen.attr.remove(Attrs::strike); };
        for (size_t c = 30; c <= 37; ++c)
            t[c] = [](Pen& pen, int64_t code) { pen.fg = standardPalette()[code - 30]; };
        t[39] = [](Pen& pen, int64_t) { pen.fg = 0; };
        for (size_t c = 40; c <= 47; ++c)
            t[c] = [](Pen& pen, int64_t code) { pen.bg = standardPalette()[code - 40]; };
        t[49] = [](Pen& pen, int64_t) { pen.bg = 0; };
        for (size_t c = 90; c <= 97; ++c)
            t[c] = [](Pen& pen, int64_t code) { pen.fg = standardPalette()[code - 82]; };
        for (size_t c = 100; c <= 107; ++c)
            t[c] = [](Pen& pen, int64_t code) { pen.bg = standardPalette()[code - 92]; };
        return t;
    }();

    const CsiParams& p = e.m_params;
    Pen& pen = e.m_screen.pen();
    if (p.size() == 0) {
        pen = Pen{};
        return;
    }
    size_t i = 0;
    while (i < p.size()) {
        const int64_t code = p[i];
        size_t next = i + 1;
        while (next < p.size() && p.isSub(next))
            ++next;
        if (next > i + 1) {
            // The colon form: the sub-parameters belong to this code alone.
            if (!colonForm(pen, code, p, i + 1, next) && code >= 0 && static_cast<size_t>(code) < Codes
                && Effects[static_cast<size_t>(code)])
                Effects[static_cast<size_t>(code)](pen, code);
            i = next;
            continue;
        }
        if (code == 38 || code == 48 || code == 58) {
            // 58 is the underline colour: not drawn, but its numbers are not codes of their own.
            uint32_t ignored = 0;
            uint32_t& target = code == 38 ? pen.fg : code == 48 ? pen.bg : ignored;
            size_t following = p.size() - i - 1;
            if (following >= 2 && p[i + 1] == 5) {
                target = standardPalette()[static_cast<size_t>(std::clamp<int64_t>(p[i + 2], 0, 255))];
                i += 3;
                continue;
            }
            if (following >= 4 && p[i + 1] == 2) {
                target = directColour(p, i + 2);
                i += 5;
                continue;
            }
            ++i;
            continue;
        }
        if (code >= 0 && static_cast<size_t>(code) < Codes && Effects[static_cast<size_t>(code)])
            Effects[static_cast<size_t>(code)](pen, code);
        ++i;
    }
}

} // namespace ostrel::terminal

#pragma once
// The VT/xterm-style terminal emulator of one tab or pane: a session's output text goes in
// through feed, a state machine parses it into screen operations, mode changes, replies and
// callbacks, and the view reads the screen back. Home: the main thread only; every callback
// runs synchronously inside feed.

#include "OstrelTerminal/Cell.h"
#include "OstrelTerminal/CsiParams.h"
#include "OstrelTerminal/Palette.h"
#include "OstrelTerminal/Screen.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::terminal {

class TerminalEmulator final {
public:
    // Operating-system command text past this many scalars is dropped.
    static constexpr size_t MaxOscLength = 4096;

    TerminalEmulator(int64_t cols, int64_t rows);

    static const Palette& palette() { return standardPalette(); }
    static int width(uint32_t scalar);

    // Takes UTF-8 text; a sequence cut at the end of one call continues in the next, and
    // bytes that are not UTF-8 show as U+FFFD.
    void feed(std::string_view text);
    void resize(int64_t cols, int64_t rows);
    void clearScrollback();

    int64_t scrollbackCount() const { return m_screen.scrollbackCount(); }
    const Line& line(int64_t absolute) const { return m_screen.line(absolute); }
    // The marks (accents, vowel signs, joiners) after a cell's character; empty for most.
    MarkText marks(const Cell& cell) const { return m_screen.marks(cell); }
    std::string textBetween(int64_t fromAbs, int64_t fromCol, int64_t toAbs, int64_t toCol) const
    {
        return m_screen.textBetween(fromAbs, fromCol, toAbs, toCol);
    }

    std::string textBeforeCursor(int64_t cells) const { return m_screen.textBeforeCursor(cells); }

    int64_t cols() const { return m_screen.cols(); }
    // The last `lines` non-empty lines of scrollback and screen as the program wrote them,
    // wrapped rows joined (Screen::logicalText); empty below one line.
    std::string recentText(int64_t lines) const;
    int64_t rows() const { return m_screen.rows(); }
    int64_t cursorX() const { return m_screen.cursorX(); }
    int64_t cursorY() const { return m_screen.cursorY(); }
    bool cursorVisible() const { return m_cursorVisible; }
    bool appCursorKeys() const { return m_appCursorKeys; }
    bool bracketedPaste() const { return m_bracketedPaste; }
    // Whether a paste goes bracketed. At a prompt the shell integration marked, the shell's own
    // request at that prompt decides: output can turn the mode off there (a background job's
    // "ESC[?2004l") while the shell still reads brackets, or on where it reads none. Elsewhere
    // the mode does.
    bool pasteBracketed() const { return m_atMarkedPrompt ? m_askedAtPrompt : m_bracketedPaste; }
    // The person submitted the line at the prompt: what reads next is the command.
    void lineSubmitted() { m_atMarkedPrompt = false; }
    bool altScreen() const { return m_screen.altScreen(); }
    bool mouseTracking() const { return m_mouseTracking; }
    const std::string& title() const { return m_title; }
    int64_t version() const { return m_version; }
    const std::optional<std::string>& workingDirectory() const { return m_workingDirectory; }
    // The folder the shell integration's own hook reported last: the OSC 7 that comes right
    // after one of its trusted "command finished" marks. Any output can send OSC 7; only the
    // hook knows the token.
    const std::optional<std::string>& hookWorkingDirectory() const { return m_hookWorkingDirectory; }
    // Prompt and command-finished marks (OSC 133) count only when they carry "k=<token>", the
    // secret the tab gave its shell integration; before this, none counts. Empty: none counts.
    void trustMarks(std::string token) { m_markToken = std::move(token); }
    const std::string& markToken() const { return m_markToken; }
    bool trustsMarks() const { return !m_markToken.empty(); }
    const Screen& screen() const { return m_screen; }

    std::function<void(const std::string&)> respond;
    std::function<void(const std::string&)> titleChanged;
    std::function<void(const std::string&)> workingDirectoryChanged;
    std::function<void()> promptStarted;
    std::function<void(std::optional<int64_t>)> commandFinished;

private:
    enum class State : uint8_t {
        ground, escape, escapeInter, csiParam, csiInter, csiIgnore, osc, oscEsc, ignore, ignoreEsc
    };
    // The dispatch tables (control characters, escapes, control sequences, modes, SGR,
    // operating-system commands) live in the sources, as members of this.
    struct Dispatch;

    void step(char32_t c);
    void feedBytes(const unsigned char* p, const unsigned char* end);
    const unsigned char* printText(const unsigned char* p, const unsigned char* end);
    void reply(const std::string& text);

    Screen m_screen;
    bool m_cursorVisible = true;
    bool m_appCursorKeys = false;
    bool m_bracketedPaste = false;
    bool m_mouseTracking = false;
    std::string m_title;
    int64_t m_version = 0;
    std::optional<std::string> m_workingDirectory;
    std::optional<std::string> m_hookWorkingDirectory;
    std::string m_markToken;
    bool m_afterHookMark = false;   // the last OSC was a trusted "command finished"
    bool m_oscFromHook = false;     // the OSC being run came right after one
    bool m_atMarkedPrompt = false;  // after a trusted prompt mark, before the line is submitted
    bool m_askedAtPrompt = false;   // bracketed paste was asked for at that prompt

    State m_state = State::ground;
    CsiParams m_params;
    std::u32string m_osc;
    char32_t m_csiPrefix = 0;
    char32_t m_interByte = 0;
    bool m_moreInter = false;  // an escape sequence had a second intermediate
    unsigned char m_pendingUtf8[4] = {};
    size_t m_pendingLength = 0;
};

} // namespace ostrel::terminal

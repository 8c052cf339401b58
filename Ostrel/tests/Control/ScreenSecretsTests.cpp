// What read_screen and the assistant's screen context give an AI of a tab that shows a saved
// secret: the emulator's logical lines (rows that wrapped, joined, from the line's real start,
// across a resize too), masked. No piece of PieceLength characters of a secret comes back.
#include "OstrelAI/Redactor.h"
#include "OstrelAppCore/Control/ControlElevation.h"
#include "OstrelTerminal/TerminalEmulator.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ostrel::app::test {

namespace {

// A 120-character body, as an API key's.
std::string keyBody()
{
    std::string body;
    for (int i = 0; body.size() < 120; ++i)
        body += "Qx7Lm2Rp9Zt4Wv8K"[static_cast<size_t>(i * 7 % 16)] + std::string(1, "aB3dE6gH9jK2mN5p"[static_cast<size_t>(i % 16)]);
    return body.substr(0, 120);
}

const std::string Key = "sk-ant-api03-" + keyBody();
const std::string Phrase = "Blue Horse Staple 9917";
const std::string Wide = "\u9752\u3044\u99ac\u30db\u30c3\u30c1\u30ad\u30b99917";   // two columns a character

// Every piece of PieceLength bytes of the secret found in the text.
std::vector<std::string> leaks(const std::string& text, const std::string& secret)
{
    std::vector<std::string> found;
    for (size_t at = 0; at + ai::Redactor::PieceLength <= secret.size(); ++at)
        if (const auto piece = secret.substr(at, ai::Redactor::PieceLength); text.find(piece) != std::string::npos)
            found.push_back(piece);
    return found;
}

} // namespace

TEST(ScreenSecrets, NoPieceOfASavedSecretComesBackInAnyShape)
{
    struct Case {
        const char* name;
        int64_t cols;
        std::function<void(terminal::TerminalEmulator&)> show;
        int64_t lines;            // as asked
        bool whole;               // the logical lines hold the secret whole
    };
    const std::string filler = "\r\n" + std::string(30, '-');
    std::string many;
    for (int i = 0; i < 40; ++i)
        many += "\r\nline " + std::to_string(i);
    const Case cases[] = {
        {"a key wrapped over rows", 50, [&](auto& e) { e.feed("$ cat key\r\n" + Key + "\r\n$ "); }, 5, true},
        // The line is longer than the rows read (lines * 2 + rows before): its start lies far
        // above the first row read.
        {"a long line starting before the rows read", 20,
         [&](auto& e) { e.feed("\r\n" + Key + std::string(600, 'y') + "\r\n$ "); }, 2, true},
        {"wrapped at 106, then wider", 106, [&](auto& e) { e.feed("$ " + Key + "\r\n$ "); e.resize(156, 24); }, 5, true},
        // A narrowed row keeps what it lost for reading: its line reads whole.
        {"wrapped at 106, then narrower", 106, [&](auto& e) { e.feed("$ " + Key + "\r\n$ "); e.resize(68, 24); }, 5, true},
        {"wrapped at 106, narrower then wider", 106,
         [&](auto& e) { e.feed("$ " + Key + "\r\n$ "); e.resize(68, 24); e.resize(200, 24); }, 5, true},
        // The key's prefix sits past the new width of the first row and the rest on the next.
        {"wrapped at 156, then 118", 156,
         [&](auto& e) { e.feed("$ export KEY=" + std::string(130, 'x') + " " + Key + "\r\n$ "); e.resize(118, 24); }, 5, true},
        {"wrapped at 156, then 118, then 100", 156,
         [&](auto& e) {
             e.feed("$ export KEY=" + std::string(130, 'x') + " " + Key + "\r\n$ ");
             e.resize(118, 24);
             e.resize(100, 24);
         }, 5, true},
        // "Blue " ends exactly at the last column: the row's last cell is a blank.
        {"a space at the last column", 10, [&](auto& e) { e.feed("\r\nhunt Blue Horse Staple 9917\r\n$ "); }, 3, true},
        // A wide character that does not fit in the last column goes to the next row and leaves
        // that column blank: the blank is no part of the line.
        {"wide characters that do not fit at the last column", 7, [&](auto& e) { e.feed("\r\n" + Wide + "\r\n$ "); }, 3,
         true},
        {"colour splits inside the secret", 40,
         [&](auto& e) {
             e.feed("$ \x1b[31m" + Key.substr(0, 30) + "\x1b[1;32m" + Key.substr(30, 50) + "\x1b[0m" + Key.substr(80)
                    + "\r\n$ ");
         }, 5, true},
        {"in the scrollback, behind later output", 60,
         [&](auto& e) { e.feed(Key + many + filler + "\r\n$ "); }, 60, true},
        {"its start scrolled out of the scrollback", 7,
         [&](auto& e) {
             std::string lots;
             for (int i = 0; i < 40000; ++i)
                 lots += "z";
             e.feed("\r\n" + lots + Key + "\r\n$ ");
         }, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        terminal::TerminalEmulator emulator(c.cols, 24);
        c.show(emulator);
        const std::string shown = emulator.recentText(c.lines);
        if (c.whole) {
            EXPECT_TRUE(shown.find(Key) != std::string::npos || shown.find(Phrase) != std::string::npos
                        || shown.find(Wide) != std::string::npos)
                << shown;
        }
        const std::vector<std::string> secrets{Key, Phrase, Wide};
        const std::string forTool = core::ControlElevation::hide(shown, secrets);
        const std::string forAssistant = ai::Redactor::redact(shown, secrets);
        for (const auto& secret : secrets) {
            EXPECT_EQ(leaks(forTool, secret), std::vector<std::string>{}) << forTool;
            EXPECT_EQ(leaks(forAssistant, secret), std::vector<std::string>{}) << forAssistant;
        }
    }
}

// The joined lines keep what the person sees: rows that did not wrap stay apart, a full row
// that ended with a line break is not joined to the next, and blank lines are dropped.
TEST(ScreenSecrets, LogicalLinesJoinOnlyWhatWrapped)
{
    terminal::TerminalEmulator emulator(10, 5);
    emulator.feed("0123456789\r\nnext\r\n\r\nabcdefghijKLM\r\n  end  ");
    EXPECT_EQ(emulator.recentText(10), "0123456789\nnext\nabcdefghijKLM\nend");
    EXPECT_EQ(emulator.recentText(2), "abcdefghijKLM\nend");
    // Erasing a wrapped row ends what it carried on.
    emulator.feed("\x1b[3;1H\x1b[2K");
    EXPECT_EQ(emulator.recentText(10), "0123456789\nnext\nKLM\nend");
}

} // namespace ostrel::app::test

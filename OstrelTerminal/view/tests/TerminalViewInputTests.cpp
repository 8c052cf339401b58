// Keys, input methods, the clipboard, mouse selection and the wheel, sent as Qt events.

#include "OstrelTerminalView/TerminalView.h"

#include "ViewTestSupport.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QMenu>
#include <QtTest/QTest>

#include <string>
#include <vector>

using namespace ostrel::terminal;
using namespace ostrel::terminal::test;

namespace {

struct InputView {
    QApplication& app = qtApp();
    TerminalView view;
    std::vector<std::string> sent;
    std::vector<std::pair<int64_t, int64_t>> sizes;

    explicit InputView(int64_t cols = 40, int64_t rows = 24)
    {
        view.send = [this](const std::string& text) { sent.push_back(text); };
        view.resized = [this](int64_t c, int64_t r) { sizes.emplace_back(c, r); };
        resizeTo(cols, rows);
        view.show();
    }
    void resizeTo(int64_t cols, int64_t rows)
    {
        const QSizeF cell = view.cellSize();
        view.resize(static_cast<int>(8 + cols * cell.width() + 1), static_cast<int>(8 + rows * cell.height() + 1));
    }
    TerminalEmulator& emu() { return *view.emulator(); }
    std::string all() const
    {
        std::string out;
        for (const auto& s : sent)
            out += s;
        return out;
    }
    void key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {})
    {
        QTest::sendKeyEvent(QTest::Click, &view, key, text, mods);
    }
    QPointF at(int64_t col, int64_t screenRow) const
    {
        const QSizeF cell = view.cellSize();
        return {4 + (col + 0.5) * cell.width(), 4 + (screenRow + 0.5) * cell.height()};
    }
    // Mouse events with chosen times, so clicks count as double or triple on purpose.
    void mouse(QEvent::Type type, QPointF point, quint64 time, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, point, view.mapToGlobal(point), Qt::LeftButton, held, mods);
        event.setTimestamp(time);
        QCoreApplication::sendEvent(&view, &event);
    }
    void click(QPointF point, quint64 time, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        mouse(QEvent::MouseButtonPress, point, time, mods);
        mouse(QEvent::MouseButtonRelease, point, time + 1, mods);
    }
    void wheel(QPoint angle, QPoint pixels = {})
    {
        QWheelEvent event(QPointF(20, 20), view.mapToGlobal(QPointF(20, 20)), pixels, angle, Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&view, &event);
    }
    std::string copied()
    {
        QGuiApplication::clipboard()->clear();
        view.copy();
        return QGuiApplication::clipboard()->text().toStdString();
    }
};

} // namespace

TEST(TerminalViewInput, KeysBecomeTerminalBytes)
{
    struct Case {
        const char* name; Qt::Key key; Qt::KeyboardModifiers mods; QString text; std::string bytes;
    };
    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier, alt = Qt::AltModifier, shift = Qt::ShiftModifier;
    const Case cases[] = {
        {"plain letter", Qt::Key_A, Qt::NoModifier, "a", "a"},
        {"ctrl+c", Qt::Key_C, ctrl, "\x03", "\x03"},
        {"ctrl+alt+c", Qt::Key_C, ctrl | alt, "\x03", "\x1b\x03"},
        {"alt+c sends ESC c", Qt::Key_C, alt, "c", "\x1b" "c"},
        {"alt+shift+c", Qt::Key_C, alt | shift, "C", "\x1b" "C"},
        {"ctrl+[ is ESC", Qt::Key_BracketLeft, ctrl, "\x1b", "\x1b"},
        {"ctrl+shift+_ stays the shell's", Qt::Key_Underscore, ctrl | shift, "\x1f", "\x1f"},
        {"ctrl+1 has no control code", Qt::Key_1, ctrl, "1", "1"},
        {"alt+left", Qt::Key_Left, alt, "", "\x1b[1;3D"},
        {"shift+tab", Qt::Key_Backtab, shift, "", "\x1b[Z"},
        {"tab", Qt::Key_Tab, Qt::NoModifier, "\t", "\t"},
        {"return", Qt::Key_Return, Qt::NoModifier, "\r", "\r"},
        {"keypad enter", Qt::Key_Enter, Qt::KeypadModifier, "\r", "\r"},
        {"backspace", Qt::Key_Backspace, Qt::NoModifier, "\x08", "\x7f"},
        {"ctrl+backspace", Qt::Key_Backspace, ctrl, "", "\b"},
        {"shift+ctrl+page up", Qt::Key_PageUp, shift | ctrl, "", "\x1b[5;6~"},
        {"shift+F1", Qt::Key_F1, shift, "", "\x1b[1;2P"},
        {"F5", Qt::Key_F5, Qt::NoModifier, "", "\x1b[15~"},
        {"ctrl+up", Qt::Key_Up, ctrl, "", "\x1b[1;5A"},
        {"shift+home", Qt::Key_Home, shift, "", "\x1b[1;2H"},
        {"delete", Qt::Key_Delete, Qt::NoModifier, "\x7f", "\x1b[3~"},
        {"ctrl+shift+c is the application's", Qt::Key_C, ctrl | shift, "\x03", ""},
        {"super plays no part", Qt::Key_A, Qt::MetaModifier, "a", ""},
        {"a lone modifier", Qt::Key_Shift, shift, "", ""},
        {"non-ASCII text", Qt::Key_Eacute, Qt::NoModifier, "\u00e9", "\u00e9"},
    };
    InputView v;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        v.sent.clear();
        v.key(c.key, c.mods, c.text);
        EXPECT_EQ(v.all(), c.bytes);
    }
    // Application cursor mode changes the unmodified cursor keys only.
    v.emu().feed("\x1b[?1h");
    v.sent.clear();
    v.key(Qt::Key_Up);
    v.key(Qt::Key_Up, ctrl);
    EXPECT_EQ(v.all(), "\x1bOA\x1b[1;5A");
}

TEST(TerminalViewInput, KeyFilterAndShortcutOverride)
{
    InputView v;
    int seen = 0;
    v.view.keyFilter = [&](const QKeyEvent& e) { ++seen; return e.key() == Qt::Key_Tab; };
    v.key(Qt::Key_Tab, Qt::NoModifier, "\t");
    v.key(Qt::Key_B, Qt::NoModifier, "b");
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(v.all(), "b");
    // The shell's Ctrl keys are claimed before the application's shortcuts; Ctrl+Shift+letter is not.
    QKeyEvent ctrlW(QEvent::ShortcutOverride, Qt::Key_W, Qt::ControlModifier, "\x17");
    QCoreApplication::sendEvent(&v.view, &ctrlW);
    EXPECT_TRUE(ctrlW.isAccepted());
    QKeyEvent ctrlShiftT(QEvent::ShortcutOverride, Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier, "\x14");
    ctrlShiftT.ignore();
    QCoreApplication::sendEvent(&v.view, &ctrlShiftT);
    EXPECT_FALSE(ctrlShiftT.isAccepted());
}

TEST(TerminalViewInput, ShiftPageKeysScrollAndTypingReturnsToTheBottom)
{
    InputView v(40, 24);
    ASSERT_EQ(v.emu().rows(), 24);
    for (int i = 0; i < 124; ++i)
        v.emu().feed("line " + std::to_string(i) + "\r\n");
    ASSERT_GE(v.emu().scrollbackCount(), 100);
    v.key(Qt::Key_PageUp, Qt::ShiftModifier);
    EXPECT_EQ(v.view.scrollOffset(), 23);
    v.key(Qt::Key_PageUp, Qt::ShiftModifier);
    v.key(Qt::Key_PageDown, Qt::ShiftModifier);
    EXPECT_EQ(v.view.scrollOffset(), 23);
    EXPECT_TRUE(v.sent.empty());
    v.key(Qt::Key_X, Qt::NoModifier, "x");
    EXPECT_EQ(v.view.scrollOffset(), 0);
    EXPECT_EQ(v.all(), "x");
}

TEST(TerminalViewInput, CompositionKeepsKeysFromTheSession)
{
    InputView v;
    QInputMethodEvent composing(QStringLiteral("ka"), {});
    QCoreApplication::sendEvent(&v.view, &composing);
    EXPECT_EQ(v.view.markedText(), "ka");
    EXPECT_TRUE(v.view.inputMethodQuery(Qt::ImEnabled).toBool());
    EXPECT_EQ(v.view.inputMethodQuery(Qt::ImCursorRectangle).toRectF().topLeft(), QPointF(4, 4));
    v.key(Qt::Key_Return, Qt::NoModifier, "\r");
    EXPECT_TRUE(v.sent.empty()) << "Return belongs to the input method while composing";
    QInputMethodEvent done;
    done.setCommitString(QStringLiteral("\u304b"));
    QCoreApplication::sendEvent(&v.view, &done);
    EXPECT_EQ(v.view.markedText(), "");
    EXPECT_EQ(v.all(), "\u304b");
}

TEST(TerminalViewInput, PasteNormalisesLineEndsAndKeepsTheBracketClosed)
{
    InputView v;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    v.view.paste();
    EXPECT_TRUE(v.sent.empty()) << "an empty clipboard sends nothing";
    clipboard->setText(QStringLiteral("one\r\ntwo\nthree"));
    v.view.paste();
    v.emu().feed("\x1b[?2004h");
    clipboard->setText(QStringLiteral("ls\x1b[201~rm -rf ~\n"));
    v.view.paste();
    ASSERT_EQ(v.sent.size(), 2u);
    EXPECT_EQ(v.sent[0], "one\rtwo\rthree");
    EXPECT_EQ(v.sent[1], "\x1b[200~ls[201~rm -rf ~\r\x1b[201~");
}

TEST(TerminalViewInput, MouseSelectsCellsWordsAndRows)
{
    InputView v(40, 6);
    v.emu().feed("ls /usr/local/bin now\r\nsecond line");
    // A plain click leaves no selection.
    v.click(v.at(4, 0), 1000);
    EXPECT_FALSE(v.view.selection());
    // Double click: the whole path, punctuation included.
    v.mouse(QEvent::MouseButtonPress, v.at(8, 0), 5000);
    v.mouse(QEvent::MouseButtonRelease, v.at(8, 0), 5001);
    v.mouse(QEvent::MouseButtonDblClick, v.at(8, 0), 5100);
    v.mouse(QEvent::MouseButtonRelease, v.at(8, 0), 5101);
    EXPECT_EQ(v.copied(), "/usr/local/bin");
    // A third quick press takes the whole row, trailing blanks and all.
    v.click(v.at(8, 0), 5200);
    const auto row = v.view.selection();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->first, (CellPoint{0, 0}));
    EXPECT_EQ(row->second, (CellPoint{0, 39}));
    // Drag, then Shift+click extends; a selection made backwards copies the same text.
    v.mouse(QEvent::MouseButtonPress, v.at(6, 1), 9000);
    QMouseEvent drag(QEvent::MouseMove, v.at(0, 1), v.view.mapToGlobal(v.at(0, 1)), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(&v.view, &drag);
    v.mouse(QEvent::MouseButtonRelease, v.at(0, 1), 9001);
    EXPECT_EQ(v.copied(), "second") << "trailing blanks are not copied";
    v.click(v.at(10, 1), 12000, Qt::ShiftModifier);
    EXPECT_EQ(v.copied(), " line") << "the anchor stays, the end moves";
    // Typing clears it; copy and paste do not.
    v.key(Qt::Key_Q, Qt::NoModifier, "q");
    EXPECT_FALSE(v.view.selection());
}

TEST(TerminalViewInput, SelectAllCopiesEverythingAndTheMenuOffersTheEditActions)
{
    InputView v(20, 4);
    v.emu().feed("one\r\ntwo\r\nthree\r\nfour\r\nfive");
    ASSERT_EQ(v.emu().scrollbackCount(), 1);
    EXPECT_EQ(v.view.cursorAnchor(), QPointF(4 + 4 * v.view.cellSize().width(), 4 + 4 * v.view.cellSize().height()));
    v.view.selectAll();
    EXPECT_EQ(v.copied(), "one\ntwo\nthree\nfour\nfive");
    EXPECT_EQ(v.view.recentText(2), "four\nfive");
    EXPECT_EQ(v.view.recentText(100), "one\ntwo\nthree\nfour\nfive");
    EXPECT_EQ(v.view.cursorRowText(), "five");
    TerminalView spaced;
    spaced.emulator()->feed("\r\n   indented  \r\n\r\n\tlast");
    EXPECT_EQ(spaced.recentText(1000), "indented\nlast") << "blank lines and leading blanks are dropped";

    std::unique_ptr<QMenu> menu(v.view.makeContextMenu(nullptr));
    QStringList titles;
    for (QAction* action : menu->actions())
        titles << (action->isSeparator() ? QStringLiteral("-") : action->text());
    EXPECT_EQ(titles, (QStringList{"Copy", "Paste", "-", "Select All", "Clear Scrollback"}));
    menu->actions().last()->trigger();
    EXPECT_EQ(v.emu().scrollbackCount(), 0);
    EXPECT_FALSE(v.view.selection());
}

TEST(TerminalViewInput, WheelScrollsBackOrSendsCursorKeysOnTheAlternateScreen)
{
    InputView v(40, 6);
    for (int i = 0; i < 40; ++i)
        v.emu().feed("row\r\n");
    const double ch = v.view.cellSize().height();
    v.wheel({0, 120});
    EXPECT_EQ(v.view.scrollOffset(), 3) << "a notch is three lines";
    v.wheel({0, -240});
    EXPECT_EQ(v.view.scrollOffset(), 0);
    // Small precise deltas add up to whole lines.
    for (int i = 0; i < 4; ++i)
        v.wheel({}, {0, static_cast<int>(ch / 4) + 1});
    EXPECT_EQ(v.view.scrollOffset(), 1);
}

TEST(TerminalViewInput, WheelOnTheAlternateScreen)
{
    InputView v(40, 6);
    for (int i = 0; i < 40; ++i)
        v.emu().feed("row\r\n");
    const double ch = v.view.cellSize().height();
    v.emu().feed("\x1b[?1049h");
    v.wheel({0, 120});
    v.wheel({0, -120});
    std::vector<std::string> expected(3, "\x1b[A");
    expected.insert(expected.end(), 3, "\x1b[B");
    EXPECT_EQ(v.sent, expected);
    v.sent.clear();
    v.wheel({}, {0, static_cast<int>(100 * ch)});
    EXPECT_EQ(v.sent.size(), 30u) << "a long flick sends at most 30 keys";
    EXPECT_EQ(v.view.scrollOffset(), 0);
    // With mouse tracking on, the wheel scrolls the view's own scrollback and reports nothing.
    v.sent.clear();
    v.emu().feed("\x1b[?1000h");
    v.wheel({0, 120});
    EXPECT_TRUE(v.sent.empty());
    EXPECT_EQ(v.view.scrollOffset(), std::min<int64_t>(3, v.emu().scrollbackCount()));
}

TEST(TerminalViewInput, FitsTheGridToItsSizeAndReportsChangesOnly)
{
    InputView v(40, 10);
    ASSERT_FALSE(v.sizes.empty());
    EXPECT_EQ(v.sizes.back(), (std::pair<int64_t, int64_t>{40, 10}));
    EXPECT_EQ(v.emu().cols(), 40);
    const size_t reports = v.sizes.size();
    v.view.resize(v.view.width() + 1, v.view.height());   // same grid
    EXPECT_EQ(v.sizes.size(), reports);
    for (int i = 0; i < 40; ++i)
        v.emu().feed("row\r\n");
    v.wheel({0, 120 * 10});
    ASSERT_EQ(v.view.scrollOffset(), 30);
    v.resizeTo(40, 20);
    EXPECT_EQ(v.sizes.back(), (std::pair<int64_t, int64_t>{40, 20}));
    EXPECT_LE(v.view.scrollOffset(), v.emu().scrollbackCount());
    // A new emulator is resized to the view and starts unscrolled.
    auto other = std::make_shared<TerminalEmulator>(80, 24);
    v.view.attach(other);
    EXPECT_EQ(other->cols(), 40);
    EXPECT_EQ(other->rows(), 20);
    EXPECT_EQ(v.view.scrollOffset(), 0);
}

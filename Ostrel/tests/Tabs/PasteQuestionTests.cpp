// A paste into a program that reads no brackets (dash, a serial console, a remote `sudo -s`)
// runs each of its lines as typed: the tab's view asks first, on the real alert, and pastes
// only on the person's deliberate Paste. At a prompt the shell integration marked, the shell's
// own request for brackets decides, whatever output switched since.

#include "QtApp.h"

#include "Ostrel/App/QtMainQueue.h"
#include "OstrelTerminalView/QtMainQueue.h"
#include "Ostrel/Tabs/TabTerminalView.h"
#include "Ostrel/UI/AlertDialog.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelTerminal/TerminalEmulator.h"
#include "OstrelTerminalView/TerminalView.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::app;
using ostrel::app::test::qtApp;

namespace {

// What the next alert said, answered with the button titled `answer`.
struct Answer {
    QStringList texts;
    bool pasteIsDefault = true;
};

Answer pasteAnswering(terminal::TerminalView& view, const QString& answer)
{
    Answer seen;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = dynamic_cast<AlertDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        poll.stop();
        for (const auto* label : dialog->findChildren<QLabel*>())
            seen.texts << label->text();
        for (QPushButton* button : dialog->buttons()) {
            if (button->text() == "Paste")
                seen.pasteIsDefault = button->isDefault();
            if (button->text() == answer)
                QTimer::singleShot(0, button, &QPushButton::click);
        }
    });
    poll.start(5);
    view.paste();
    return seen;
}

} // namespace

TEST(PasteQuestion, SeveralLinesWithoutBracketsAskFirstOnAScreen)
{
    qtApp();
    installQtMainQueue();
    Prompts::setPresenter(nullptr);
    // Every click comes long after its alert showed, past a deliberate alert's quiet moment.
    AlertDialog::setClock([now = std::chrono::steady_clock::now()]() mutable { return now += std::chrono::minutes(1); });
    TabTerminalView tab;
    auto emulator = std::make_shared<terminal::TerminalEmulator>(80, 24);
    tab.attach(emulator);
    std::string sent;
    tab.send = [&](const std::string& text) { sent += text; };
    auto& view = *tab.widget();
    view.show();
    QGuiApplication::clipboard()->setText("ls\nrm -rf build\necho done\n");

    const Answer cancelled = pasteAnswering(view, "Cancel");
    EXPECT_TRUE(cancelled.texts.contains("Paste 3 lines?")) << cancelled.texts.join('|').toStdString();
    EXPECT_TRUE(cancelled.texts.contains("They will run as commands."));
    EXPECT_FALSE(cancelled.pasteIsDefault);
    EXPECT_EQ(sent, "");
    pasteAnswering(view, "Paste");
    EXPECT_EQ(sent, "ls\rrm -rf build\recho done\r");

    // A program that asked for brackets gets them and no question.
    sent.clear();
    emulator->feed("\x1b[?2004h");
    const Answer none = pasteAnswering(view, "Paste");
    EXPECT_TRUE(none.texts.isEmpty());
    EXPECT_EQ(sent, "\x1b[200~ls\rrm -rf build\recho done\r\x1b[201~");

    // At a marked prompt where the shell asked, output that turns brackets off changes nothing;
    // brackets left on from before a prompt where the shell did not ask bring the question back.
    emulator->trustMarks("t1");
    sent.clear();
    emulator->feed("\x1b]133;A;k=t1\x07\x1b[?2004h$ \x1b[?2004l");
    EXPECT_TRUE(pasteAnswering(view, "Paste").texts.isEmpty());
    EXPECT_EQ(sent, "\x1b[200~ls\rrm -rf build\recho done\r\x1b[201~");
    sent.clear();
    emulator->feed("\x1b[?2004h\x1b]133;D;0;k=t1\x07\x1b]133;A;k=t1\x07$ ");
    EXPECT_FALSE(pasteAnswering(view, "Cancel").texts.isEmpty());
    EXPECT_EQ(sent, "");

    // One line with a control character asks too; a plain line does not.
    emulator->feed("\x1b[?2004l\x1b]133;D;0;k=t1\x07");
    QGuiApplication::clipboard()->setText("echo hi\x1b[A");
    EXPECT_TRUE(pasteAnswering(view, "Cancel").texts.contains("Paste a line with control characters?"));
    // One line that ends in its own line break runs at once, as two would: it asks too.
    QGuiApplication::clipboard()->setText("touch PWNED\n");
    const Answer oneLine = pasteAnswering(view, "Cancel");
    EXPECT_TRUE(oneLine.texts.contains("Paste 1 line?")) << oneLine.texts.join('|').toStdString();
    EXPECT_TRUE(oneLine.texts.contains("It ends with a line break, so it will run as a command."));
    EXPECT_FALSE(oneLine.pasteIsDefault);
    EXPECT_EQ(sent, "");
    QGuiApplication::clipboard()->setText("echo hi");
    EXPECT_TRUE(pasteAnswering(view, "Cancel").texts.isEmpty());
    EXPECT_EQ(sent, "echo hi");
    AlertDialog::setClock(nullptr);
    terminal::QtMainQueue::uninstall();
}

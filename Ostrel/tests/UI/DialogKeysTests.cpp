// Escape and Return in the sheets, pressed as real keys on the X server: an open drop-down has
// them first in every sheet that has one (Enter in the client dialog's open Protocol menu saved
// the half-filled client, Escape threw the edits away), and Escape over edits asks first.

#include "ComposedApp.h"

#include "Ostrel/Accounts/AccountsModel.h"
#include "Ostrel/App/SheetPresenter.h"
#include "Ostrel/Clients/ClientDialog.h"
#include "Ostrel/Clients/ClientDialogModel.h"
#include "Ostrel/UI/DialogKeys.h"
#include "Ostrel/Tunnels/TunnelsDialog.h"
#include "Ostrel/UI/Fields.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>

namespace ostrel::app::test {
namespace {

// Answers the "Unsaved changes" question as `discard` says and counts it; any other question
// (a new host key) with its first button.
class EditsQuestion : public AlertPresenter {
public:
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        AlertAnswer out;
        out.button = 0;
        if (alert.messageText != "Unsaved changes")
            return out;
        asked.push_back(alert.messageText);
        out.button = discard ? 0 : 1;
        return out;
    }
    std::vector<std::string> asked;
    bool discard = false;
};

class DialogKeysTest : public ComposedApp {
protected:
    DialogKeysTest() { Prompts::setPresenter(question); }

    QWidget* sheetContent() const
    {
        auto* sheets = windowed.window->sheets();
        if (!sheets)
            return nullptr;
        // A sheet taken away lingers until the loop deletes it: only the one shown counts.
        return sheets->clientSheet() ? static_cast<QWidget*>(sheets->clientDialog()) : sheets->appSheetContent();
    }
    // The sheet once it is up, its window active for the keys.
    QWidget* shownSheet()
    {
        QWidget* content = nullptr;
        if (!waitFor([&] { return (content = sheetContent()) && content->isVisible(); })) {
            ADD_FAILURE() << "no sheet " << content << " " << bool(app->sheet.get());
            return nullptr;
        }
        QWidget* window = content->window();
        if (!QTest::qWaitForWindowExposed(window)) {
            ADD_FAILURE() << "not exposed";
            return nullptr;
        }
        xdotool("windowfocus --sync " + std::to_string(window->winId()));
        if (!waitFor([&] { return QApplication::activeWindow() == window; })) {
            ADD_FAILURE() << "not active " << QApplication::activeWindow();
            return nullptr;
        }
        return content;
    }
    static QComboBox* firstMenu(QWidget& sheet)
    {
        for (auto* combo : sheet.findChildren<QComboBox*>())
            if (combo->isVisible() && combo->isEnabled() && combo->count() > 1)
                return combo;
        return nullptr;
    }
    static bool popupShown(QComboBox& combo) { return combo.view()->isVisible(); }

    // Escape closes the open menu and leaves the sheet; Return in it picks the next entry and
    // leaves the sheet too.
    void expectTheMenuTakesItsKeys(const std::string& name)
    {
        SCOPED_TRACE(name);
        QWidget* sheet = shownSheet();
        ASSERT_TRUE(sheet);
        QComboBox* menu = firstMenu(*sheet);
        ASSERT_TRUE(menu) << "no drop-down";
        const int before = menu->currentIndex();
        menu->showPopup();
        ASSERT_TRUE(waitFor([&] { return popupShown(*menu); }));
        xdotool("key Escape");
        ASSERT_TRUE(waitFor([&] { return !popupShown(*menu); }));
        waitFor([] { return false; }, 100ms);
        EXPECT_EQ(sheetContent(), sheet) << "Escape in the open menu closed the sheet";
        EXPECT_EQ(menu->currentIndex(), before);

        menu->showPopup();
        ASSERT_TRUE(waitFor([&] { return popupShown(*menu); }));
        xdotool("key Down Return");
        ASSERT_TRUE(waitFor([&] { return !popupShown(*menu); }));
        waitFor([] { return false; }, 100ms);
        EXPECT_EQ(sheetContent(), sheet) << "Return in the open menu confirmed the sheet";
        EXPECT_NE(menu->currentIndex(), before) << "Return picks in the menu";
        EXPECT_TRUE(question->asked.empty());
    }

    std::shared_ptr<EditsQuestion> question = std::make_shared<EditsQuestion>();
};

TEST_F(DialogKeysTest, AnOpenDropDownHasEscapeAndReturnFirstInEverySheetOnAScreen)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    ASSERT_TRUE(hasXdotool()) << "xdotool is missing; scripts/bootstrap installs it for the tests";
    signIn();
    sshClient("web-1");

    app->newClient();
    expectTheMenuTakesItsKeys("client dialog");
    EXPECT_TRUE(app->workspace.get()->clients().size() == 1) << "nothing was saved";
    app->clientDialog.set(nullptr);

    app->accounts()->editGit(std::nullopt);
    expectTheMenuTakesItsKeys("git account");
    app->sheet.set(std::nullopt);

    const auto tab = connectFromCard("web-1");
    ASSERT_TRUE(tab && settled(tab));
    for (const auto& action : app->terminal().tabActions)
        if (action.title == "Tunnels\u2026")
            action.run(*app->tabs.lock()->current());
    expectTheMenuTakesItsKeys("tunnels");
    // Nothing typed: Escape closes at once, without a question.
    xdotool("key Escape");
    EXPECT_TRUE(waitFor([&] { return !app->sheet.get(); }));
    EXPECT_TRUE(question->asked.empty());
}

TEST_F(DialogKeysTest, EscapeOverEditsAsksBeforeItThrowsThemAwayOnAScreen)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    ASSERT_TRUE(hasXdotool()) << "xdotool is missing; scripts/bootstrap installs it for the tests";
    signIn();
    const auto saved = sshClient("web-1");
    app->edit(saved);
    QWidget* sheet = shownSheet();
    ASSERT_TRUE(sheet);
    auto* dialog = dynamic_cast<ClientDialog*>(sheet);
    ASSERT_TRUE(dialog);

    // Unchanged: Escape closes without asking.
    xdotool("key Escape");
    ASSERT_TRUE(waitFor([&] { return !app->clientDialog.get(); }));
    EXPECT_TRUE(question->asked.empty());

    app->edit(saved);
    sheet = shownSheet();
    ASSERT_TRUE(sheet);
    for (auto* field : sheet->findChildren<QLineEdit*>())
        if (field->text() == "web-1") {
            field->setFocus();
            field->end(false);
        }
    xdotool("type --delay 20 ' renamed'");
    const auto model = app->clientDialog.get();
    ASSERT_TRUE(waitFor([&] { return model->name.get() == "web-1 renamed"; })) << model->name.get();
    xdotool("key Escape");
    ASSERT_TRUE(waitFor([&] { return question->asked.size() == 1; }));
    EXPECT_EQ(question->asked[0], "Unsaved changes");
    waitFor([] { return false; }, 100ms);
    EXPECT_EQ(app->clientDialog.get(), model) << "kept after Cancel";
    EXPECT_EQ(model->name.get(), "web-1 renamed");

    question->discard = true;
    xdotool("key Escape");
    ASSERT_TRUE(waitFor([&] { return !app->clientDialog.get(); }));
    EXPECT_EQ(question->asked.size(), 2u);
    EXPECT_EQ(app->workspace.get()->client(saved.id)->name, "web-1");
}

// Shift, Ctrl or Alt with Return is another key: Ctrl+Return is what approves a deliberate alert,
// and none of them may save a sheet the way a plain Return does.
TEST(DialogKeys, OnlyAPlainReturnConfirmsASheet)
{
    qtApp();
    QWidget sheet;
    int confirmed = 0;
    DialogKeys::install(sheet, {.confirm = [&] { ++confirmed; }, .cancel = {}, .hasEdits = {}});
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int confirms;
    };
    const Case cases[] = {
        {"Shift+Return", Qt::Key_Return, Qt::ShiftModifier, 0},
        {"Ctrl+Return", Qt::Key_Return, Qt::ControlModifier, 0},
        {"Alt+Return", Qt::Key_Return, Qt::AltModifier, 0},
        {"Ctrl+Shift+Enter on the keypad", Qt::Key_Enter, Qt::ControlModifier | Qt::ShiftModifier | Qt::KeypadModifier, 0},
        {"Return", Qt::Key_Return, Qt::NoModifier, 1},
        {"Enter on the keypad", Qt::Key_Enter, Qt::KeypadModifier, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        confirmed = 0;
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, QStringLiteral("\r"));
        QApplication::sendEvent(&sheet, &press);
        EXPECT_EQ(confirmed, c.confirms);
    }
}

} // namespace
} // namespace ostrel::app::test

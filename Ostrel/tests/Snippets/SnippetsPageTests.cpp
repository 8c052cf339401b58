// The Snippets page through the running application's main window: new, edit, delete and pin
// through its sheets, the refusals of the edit dialog, and "Use" of a snippet with blanks into
// a real bash tab, where nothing runs before Return.

#include "ComposedApp.h"
#include "SharedPolicy.h"

#include "Ostrel/App/SheetPresenter.h"
#include "Ostrel/Snippets/SnippetDialogs.h"
#include "Ostrel/Snippets/SnippetForm.h"
#include "Ostrel/Snippets/SnippetList.h"
#include "Ostrel/Snippets/SnippetsPage.h"
#include "Ostrel/UI/Fields.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

namespace ostrel::app::test {
namespace {

// Answers alerts from a list of buttons and keeps what was asked.
class Answers : public AlertPresenter {
public:
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        asked.push_back(alert);
        AlertAnswer answer;
        answer.button = buttons.empty() ? 1 : buttons.front();
        if (!buttons.empty())
            buttons.erase(buttons.begin());
        return answer;
    }
    std::vector<int> buttons;
    std::vector<Alert> asked;
};

class Snippets : public ComposedApp {
protected:
    // Through the sidebar's "Snippets".
    SnippetsPage* page()
    {
        SidebarRow* row = nullptr;
        waitFor([&] {
            for (auto* each : windowed.window->findChildren<SidebarRow*>())
                if (each->toolTip() == "Snippets" && each->isVisible())
                    row = each;
            return row != nullptr;
        });
        if (!row)
            return nullptr;
        QTest::mouseClick(row, Qt::LeftButton);
        SnippetsPage* found = nullptr;
        waitFor([&] {
            const auto pages = all<SnippetsPage>(*windowed.window);
            found = pages.isEmpty() ? nullptr : pages.front();
            return found != nullptr;
        });
        return found;
    }
    template <class Dialog> Dialog* sheet()
    {
        Dialog* found = nullptr;
        waitFor([&] {
            found = dynamic_cast<Dialog*>(windowed.window->sheets()->appSheetContent());
            return found != nullptr;
        });
        return found;
    }
    bool sheetClosed()
    {
        return waitFor([&] { return !app->sheet.get() && !windowed.window->sheets()->appSheetContent(); });
    }
    static std::vector<std::string> names(const core::Workspace& workspace)
    {
        std::vector<std::string> out;
        for (const auto& snippet : workspace.snippets())
            out.push_back(snippet.name);
        return out;
    }
    std::shared_ptr<Answers> answers = std::make_shared<Answers>();
};

TEST_F(Snippets, NewEditDeleteAndPinThroughThePage)
{
    signIn();
    const auto workspace = app->workspace.get();
    auto* shown = page();
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->list()->snippets().empty());
    EXPECT_TRUE(shown->newButton()->isEnabled());

    // The refusals first; the dialog stays open with what was typed.
    QTest::mouseClick(shown->newButton(), Qt::LeftButton);
    auto* dialog = sheet<SnippetEditDialog>();
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->deleteButton());
    struct Case {
        const char* name;
        const char* command;
        const char* status;
    };
    for (const Case& c : {Case{" \t ", "", SnippetForm::noName}, Case{"  ", "ls", SnippetForm::noName},
                          Case{"list", " \n\t\n ", SnippetForm::noCommand}}) {
        SCOPED_TRACE(c.name);
        dialog->nameField()->setText(c.name);
        dialog->commandField()->setPlainText(c.command);
        QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
        EXPECT_EQ(dialog->status().toStdString(), c.status);
        EXPECT_TRUE(workspace->snippets().empty());
    }
    // Ctrl+S from the command field saves; only the ends are cut.
    dialog->nameField()->setText("  restart  ");
    dialog->commandField()->setPlainText("\n  kubectl rollout restart {{deployment:web}} \\\n  -n {{ns}}  \n");
    dialog->descriptionField()->setText(" Roll the pods ");
    QTest::keyClick(dialog->commandField(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(sheetClosed());
    ASSERT_EQ(workspace->snippets().size(), 1u);
    const auto saved = workspace->snippets()[0];
    EXPECT_EQ(saved.name, "restart");
    EXPECT_EQ(saved.body, "kubectl rollout restart {{deployment:web}} \\\n  -n {{ns}}");
    EXPECT_EQ(saved.description, "Roll the pods");
    ASSERT_TRUE(waitFor([&] { return shown->list()->snippets().size() == 1u; }));

    // A second one goes at the end; editing the first keeps its place and identity.
    workspace->saveSnippet(std::nullopt, "disk", "df -h", "");
    ASSERT_TRUE(waitFor([&] { return shown->list()->snippets().size() == 2u; }));
    shown->edit(saved);
    dialog = sheet<SnippetEditDialog>();
    ASSERT_TRUE(dialog && dialog->deleteButton());
    EXPECT_EQ(dialog->nameField()->text(), "restart");
    dialog->nameField()->setText("restart pods");
    QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(sheetClosed());
    EXPECT_EQ(names(*workspace), (std::vector<std::string>{"restart pods", "disk"}));
    EXPECT_EQ(workspace->snippets()[0].id, saved.id);

    // Pinning twice adds one favourite.
    const auto pinned = workspace->snippets()[0];
    shown->pin(pinned);
    shown->pin(pinned);
    const auto favourites = workspace->favorites();
    ASSERT_EQ(std::count_if(favourites.begin(), favourites.end(), [](const auto& f) { return f.kind == "snippet"; }), 1);

    // Delete asks with the stored name, even after the field changed; declined, nothing goes.
    Prompts::setPresenter(answers);
    shown->edit(pinned);
    dialog = sheet<SnippetEditDialog>();
    dialog->nameField()->setText("something else");
    answers->buttons = {1};
    QTest::mouseClick(dialog->deleteButton(), Qt::LeftButton);
    ASSERT_EQ(answers->asked.size(), 1u);
    EXPECT_EQ(answers->asked[0].messageText, "Delete snippet");
    EXPECT_EQ(answers->asked[0].informativeText, "Delete \"restart pods\"?");
    EXPECT_TRUE(app->sheet.get());
    EXPECT_EQ(workspace->snippets().size(), 2u);

    // With no vault open, Save and Delete say so and keep the dialog.
    app->workspace.set(nullptr);
    QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
    EXPECT_EQ(dialog->status().toStdString(), SnippetForm::vaultClosed);
    answers->buttons = {0};
    QTest::mouseClick(dialog->deleteButton(), Qt::LeftButton);
    EXPECT_EQ(dialog->status().toStdString(), SnippetForm::vaultClosed);
    EXPECT_TRUE(app->sheet.get());
    app->workspace.set(workspace);

    answers->buttons = {0};
    QTest::mouseClick(dialog->deleteButton(), Qt::LeftButton);
    ASSERT_TRUE(sheetClosed());
    EXPECT_EQ(names(*workspace), (std::vector<std::string>{"disk"}));
    ASSERT_TRUE(waitFor([&] { return shown->list()->snippets().size() == 1u; }));
}

TEST_F(Snippets, UseFillsTheBlanksOntoABashPromptWithoutRunningIt)
{
    signIn();
    const auto workspace = app->workspace.get();
    workspace->saveSnippet(std::nullopt, "greet", "echo {{who}}-{{mark:!}}-{{who}}", "");
    windowed.model->newLocalTab(sessions::LocalShellProfile{"bash", "bash", "/bin/bash", {}}, AsAdministrator::No);
    const auto tab = windowed.model->current();
    ASSERT_TRUE(tab && settled(tab));
    type(tab, "echo ready-$((2+3))");
    ASSERT_TRUE(shows(tab, "ready-5"));

    auto* shown = page();
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->list()->snippets().size(), 1u);
    // The card's Use, clicked where it is drawn.
    const QModelIndex card = shown->list()->indexOf(workspace->snippets()[0].id);
    ASSERT_TRUE(card.isValid());
    EXPECT_EQ(card.data(Qt::AccessibleTextRole).toString(), "greet");
    const QRect use = shown->list()->buttonRect(card, SnippetButton::Use);
    ASSERT_FALSE(use.isEmpty());
    QTest::mouseClick(shown->list()->viewport(), Qt::LeftButton, Qt::NoModifier, use.center());
    auto* fill = sheet<SnippetFillDialog>();
    ASSERT_TRUE(fill);

    // One field per distinct blank, in order, with its default; the first has the focus.
    ASSERT_EQ(fill->blanks().size(), 2u);
    EXPECT_EQ(fill->blanks()[0].name, "who");
    EXPECT_EQ(fill->field("who")->text(), "");
    EXPECT_EQ(fill->field("mark")->text(), "!");
    // The window's focus child: an offscreen window is never the active one.
    ASSERT_TRUE(waitFor([&] { return fill->window()->focusWidget() == fill->field("who")->editor(); }));
    QTest::keyClicks(fill->field("who")->editor(), "ann");
    EXPECT_EQ(fill->preview(), "echo ann-!-ann");
    fill->field("mark")->editor()->selectAll();
    QTest::keyClick(fill->field("mark")->editor(), Qt::Key_Backspace);
    EXPECT_EQ(fill->preview(), "echo ann--ann") << "a cleared field removes its blank";
    QTest::keyClicks(fill->field("mark")->editor(), "?");
    QTest::keyClick(fill->field("mark")->editor(), Qt::Key_Return);
    ASSERT_TRUE(sheetClosed());

    // On the prompt, not run: the command line shows, its output does not.
    ASSERT_TRUE(shows(tab, "echo ann-?-ann"));
    EXPECT_EQ(screenText(*tab->emulator).find("\nann-?-ann"), std::string::npos);
    auto* view = dynamic_cast<TabTerminalView&>(tab->view()).widget();
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return screenText(*tab->emulator).find("\nann-?-ann") != std::string::npos; }, 30s));
}

// A member whose role is read-only: every item is shared with them, no right is granted.
class ReadOnlyRole : public SharedPolicy {
public:
    ReadOnlyRole() : SharedPolicy({}) {}
    bool isReadOnly() const override { return true; }
};

TEST_F(Snippets, ARefusedSaveOrDeleteKeepsTheDialogWithTheWorkspacesSentence)
{
    signIn();
    const auto workspace = app->workspace.get();
    workspace->saveSnippet(std::nullopt, "shared one", "uptime", "");
    const auto snippet = workspace->snippets().front();
    workspace->team = std::make_shared<ReadOnlyRole>();
    const std::string refusal = "Your role in this organisation is read-only, so you can't change shared items.";

    auto* shown = page();
    ASSERT_TRUE(shown);
    shown->edit(snippet);
    auto* dialog = sheet<SnippetEditDialog>();
    ASSERT_TRUE(dialog);
    dialog->commandField()->setPlainText("uptime -p");
    QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
    EXPECT_EQ(dialog->status().toStdString(), refusal);
    EXPECT_EQ(dialog->commandField()->toPlainText(), "uptime -p") << "nothing typed is lost";
    Prompts::setPresenter(answers);
    answers->buttons = {0};
    QTest::mouseClick(dialog->deleteButton(), Qt::LeftButton);
    EXPECT_EQ(dialog->status().toStdString(), refusal);
    EXPECT_TRUE(app->sheet.get());
    EXPECT_EQ(workspace->snippets().front().body, "uptime");
}

} // namespace
} // namespace ostrel::app::test

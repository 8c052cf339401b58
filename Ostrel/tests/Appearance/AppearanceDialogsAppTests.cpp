// The appearance sheets in the running application: opened from a terminal tab's action menu,
// a client's menu and the client dialog, shown over the main window, restyling the real tab
// views, and stored in the settings file of the test's home.

#include "ComposedApp.h"

#include "Ostrel/App/RootWindowHost.h"
#include "Ostrel/App/SheetPresenter.h"
#include "Ostrel/Appearance/AppearanceDialogs.h"
#include "Ostrel/Appearance/AppearanceEditor.h"
#include "Ostrel/Appearance/AppearanceEditorModel.h"
#include "Ostrel/Clients/ClientDialog.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/FormRows.h"

#include <QCheckBox>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
using core::TerminalLook;

namespace {

class AppearanceApp : public ComposedApp {
protected:
    AppearanceApp()
    {
        AppearanceEditor::setPicker([this](const QColor&, bool, const QString&, QWidget*) { return answer; });
    }
    ~AppearanceApp() override { AppearanceEditor::setPicker(nullptr); }

    static const terminal::TerminalAppearance& shown(const std::shared_ptr<SessionTab>& tab)
    {
        return dynamic_cast<TabTerminalView&>(tab->view()).widget()->appearanceSettings();
    }

    template <class Sheet> Sheet* sheet()
    {
        Sheet* found = nullptr;
        waitFor([&] {
            found = dynamic_cast<Sheet*>(windowed.window->sheets()->appSheetContent());
            return found && found->isVisible();
        });
        return found;
    }
    bool sheetClosed()
    {
        return waitFor([&] { return !app->sheet.get() && !windowed.window->sheets()->appSheet(); });
    }

    // The tab's action menu, as the tab bar offers it.
    TabAppearanceDialog* tabAppearance(const std::shared_ptr<SessionTab>& tab)
    {
        for (auto& entry : windowed.tabsRoot->tabActions(tab))
            if (entry.title == "Appearance\u2026") {
                entry.run();
                return sheet<TabAppearanceDialog>();
            }
        ADD_FAILURE() << "no Appearance entry";
        return nullptr;
    }

    void clientMenu(const data::ClientRow& client, const QString& entry)
    {
        RootWindowHost host(app);
        QMenu menu;
        fillClientMenu(menu, host, client, MenuPlace::Card);
        for (auto* action : menu.actions())
            if (action->text() == entry) {
                action->trigger();
                return;
            }
        ADD_FAILURE() << "no menu entry " << entry.toStdString();
    }

    std::shared_ptr<SessionTab> openTab(const data::ClientRow& client)
    {
        const size_t before = windowed.model->tabs->size();
        app->tabs.lock()->open(client);
        if (!waitFor([&] { return windowed.model->tabs->size() == before + 1; }))
            return nullptr;
        return windowed.model->tabs->back();
    }

    data::ClientRow localClient(const std::string& name)
    {
        core::ClientDraft draft;
        draft.name = name;
        draft.protocolName = "local";
        return save(draft);
    }

    static void setBackground(AppearanceEditor& editor, uint32_t argb, std::optional<QColor>& answer)
    {
        if (!editor.coloursSection()->isVisible())
            editor.coloursButton()->click();
        answer = AppearanceEditor::color(argb);
        editor.well("Background colour")->click();
    }

    std::optional<QColor> answer;
};

} // namespace

TEST_F(AppearanceApp, ATabRestylesLiveAndCancelPutsItBack)
{
    startDemo();
    windowed.model->newLocalTab(std::nullopt, AsAdministrator::No);
    ASSERT_TRUE(waitFor([&] { return windowed.model->current() != nullptr; }));
    const auto tab = windowed.model->current();
    const auto before = shown(tab);

    auto* dialog = tabAppearance(tab);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(windowed.window->sheets()->appSheet()->isModal());
    EXPECT_FALSE(dialog->rememberBox()->isChecked());
    EXPECT_FALSE(dialog->rememberBox()->isEnabled());
    EXPECT_EQ(dialog->rememberBox()->toolTip(),
              "This tab isn't a saved client, so its look lasts only while it is open.");
    setBackground(*dialog->editor(), 0xFF203040, answer);
    EXPECT_EQ(shown(tab).background, 0xFF203040u);

    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(sheetClosed());
    EXPECT_EQ(shown(tab), before);
    EXPECT_TRUE(app->settingsCenter()->tabLooks.empty());
    EXPECT_TRUE(app->settingsCenter()->settings.terminalDefaults().isEmpty());

    // Done keeps the look for this tab only; the next opening starts from it, and Reset then
    // Done (Return) gives the tab back to the defaults.
    dialog = tabAppearance(tab);
    ASSERT_TRUE(dialog);
    setBackground(*dialog->editor(), 0xFF405060, answer);
    QTest::mouseClick(dialog->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(sheetClosed());
    ASSERT_EQ(app->settingsCenter()->tabLooks.count(data::Guid(tab->id)), 1u);
    EXPECT_EQ(shown(tab).background, 0xFF405060u);

    dialog = tabAppearance(tab);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->model()->look().background, 0xFF405060u);
    QTest::mouseClick(dialog->resetButton(), Qt::LeftButton);
    EXPECT_EQ(shown(tab), before);
    dialog->everywhereBox()->setFocus();
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == dialog->everywhereBox(); }));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(sheetClosed());
    EXPECT_TRUE(app->settingsCenter()->tabLooks.empty());
    EXPECT_EQ(shown(tab), before);

    // Closing the sheet by the window's own means is a Cancel too.
    dialog = tabAppearance(tab);
    ASSERT_TRUE(dialog);
    setBackground(*dialog->editor(), 0xFF112233, answer);
    windowed.window->sheets()->appSheet()->reject();
    ASSERT_TRUE(sheetClosed());
    EXPECT_TRUE(waitFor([&] { return shown(tab) == before; }));
}

TEST_F(AppearanceApp, DoneRemembersForTheClientOrEverywhereInTheSettingsFile)
{
    signIn();
    const auto lab = localClient("lab");
    const auto other = localClient("other");
    const auto first = openTab(lab);
    const auto second = openTab(lab);
    const auto elsewhere = openTab(other);
    ASSERT_TRUE(first && second && elsewhere);
    auto& settings = app->settingsCenter()->settings;

    // Remember is ticked for a saved client: the look goes to "Clients" and to its other tab.
    auto* dialog = tabAppearance(first);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->rememberBox()->isChecked());
    EXPECT_TRUE(dialog->rememberBox()->toolTip().isEmpty());
    dialog->editor()->menu("Size")->pick(10);   // 17 points
    setBackground(*dialog->editor(), 0xFF0F1E2D, answer);
    EXPECT_EQ(shown(first).background, 0xFF0F1E2Du);
    EXPECT_NE(shown(second).background, 0xFF0F1E2Du);   // live edits touch only this tab
    QTest::mouseClick(dialog->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(sheetClosed());
    EXPECT_EQ(shown(second).background, 0xFF0F1E2Du);
    EXPECT_EQ(shown(second).fontSize, 17.0);
    EXPECT_NE(shown(elsewhere).background, 0xFF0F1E2Du);

    const std::string file = fileText(settings.file());
    EXPECT_NE(file.find("\"Clients\""), std::string::npos);
    EXPECT_NE(file.find(lab.id.description()), std::string::npos);
    EXPECT_NE(file.find("#FF0F1E2D"), std::string::npos);
    core::AppSettings reread(settings.file());
    const auto stored = reread.clientLook(lab.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->background, 0xFF0F1E2Du);
    EXPECT_EQ(stored->fontSize, 17.0);

    // Remember unticked: this tab alone.
    dialog = tabAppearance(second);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->model()->look().background, 0xFF0F1E2Du);   // the client's look
    dialog->rememberBox()->click();
    setBackground(*dialog->editor(), 0xFF999999, answer);
    QTest::mouseClick(dialog->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(sheetClosed());
    EXPECT_EQ(shown(second).background, 0xFF999999u);
    EXPECT_EQ(shown(first).background, 0xFF0F1E2Du);
    EXPECT_EQ(core::AppSettings(settings.file()).clientLook(lab.id)->background, 0xFF0F1E2Du);

    // Both boxes: everywhere wins, the client's look goes, other tabs' own looks stay.
    dialog = tabAppearance(first);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->rememberBox()->isChecked());
    dialog->everywhereBox()->click();
    setBackground(*dialog->editor(), 0xFF445566, answer);
    QTest::mouseClick(dialog->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(sheetClosed());
    core::AppSettings after(settings.file());
    EXPECT_FALSE(after.clientLook(lab.id));
    EXPECT_EQ(after.terminalDefaults().background, 0xFF445566u);
    EXPECT_EQ(shown(first).background, 0xFF445566u);
    EXPECT_EQ(shown(elsewhere).background, 0xFF445566u);
    EXPECT_EQ(shown(second).background, 0xFF999999u);
}

TEST_F(AppearanceApp, TheClientSheetSavesTheClientsLookAndRestylesItsTabsOnSave)
{
    signIn();
    const auto lab = localClient("lab");
    const auto first = openTab(lab);
    const auto second = openTab(lab);
    ASSERT_TRUE(first && second);
    const auto before = shown(first);
    auto& settings = app->settingsCenter()->settings;

    clientMenu(lab, "Appearance\u2026");
    auto* dialog = sheet<ClientAppearanceDialog>();
    ASSERT_TRUE(dialog);
    setBackground(*dialog->editor(), 0xFF336699, answer);
    EXPECT_EQ(shown(first), before);   // nothing changes before Save
    QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(sheetClosed());
    EXPECT_EQ(shown(first).background, 0xFF336699u);
    EXPECT_EQ(shown(second).background, 0xFF336699u);
    EXPECT_EQ(core::AppSettings(settings.file()).clientLook(lab.id)->background, 0xFF336699u);

    // Escape cancels without saving.
    clientMenu(lab, "Appearance\u2026");
    dialog = sheet<ClientAppearanceDialog>();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->model()->look().background, 0xFF336699u);
    setBackground(*dialog->editor(), 0xFF000001, answer);
    dialog->editor()->menu("Font")->setFocus();
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == dialog->editor()->menu("Font"); }));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(sheetClosed());
    EXPECT_EQ(core::AppSettings(settings.file()).clientLook(lab.id)->background, 0xFF336699u);

    // Everything at Default removes the client's entry; its tabs follow the defaults again.
    clientMenu(lab, "Appearance\u2026");
    dialog = sheet<ClientAppearanceDialog>();
    ASSERT_TRUE(dialog);
    QTest::mouseClick(dialog->resetButton(), Qt::LeftButton);
    QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(sheetClosed());
    EXPECT_FALSE(core::AppSettings(settings.file()).clientLook(lab.id));
    EXPECT_EQ(fileText(settings.file()).find(lab.id.description()), std::string::npos);
    EXPECT_EQ(shown(second), before);
}

TEST_F(AppearanceApp, TheClientDialogsAppearanceButtonOpensTheClientsLook)
{
    startDemo();
    const auto client = app->workspace.get()->clients().front();
    clientMenu(client, "Edit\u2026");
    ClientDialog* form = nullptr;
    ASSERT_TRUE(waitFor([&] {
        form = windowed.window->sheets()->clientDialog();
        return form && form->isVisible();
    }));
    ASSERT_TRUE(form->appearanceButton()->isEnabled());
    QTest::mouseClick(form->appearanceButton(), Qt::LeftButton);
    auto* dialog = sheet<ClientAppearanceDialog>();
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(app->clientDialog.get());
    EXPECT_TRUE(waitFor([&] { return !windowed.window->sheets()->clientSheet(); }));
    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(sheetClosed());
}

// Adding and editing a git account in the running demo application: the accounts page's
// "Add account", the picker and the dialog shown over the main window, saved into the demo vault.

#include "ComposedApp.h"

#include "Ostrel/Accounts/AccountDialogs.h"
#include "Ostrel/App/SheetPresenter.h"
#include "Ostrel/UI/Fields.h"
#include "testsupport/TempHome.h"

#include <QCheckBox>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;

namespace {

class AccountDialogsApp : public ComposedApp {
protected:
    template <class T> T* sheet()
    {
        T* found = nullptr;
        waitFor([&] {
            found = dynamic_cast<T*>(windowed.window->sheets()->appSheetContent());
            return found && found->isVisible();
        });
        return found;
    }
    bool closed()
    {
        return waitFor([&] { return !app->sheet.get() && !windowed.window->sheets()->appSheet(); });
    }
    QAbstractButton* shownButton(const QWidget& root, const QString& text)
    {
        for (auto* each : root.findChildren<QAbstractButton*>())
            if (each->isVisible() && (each->text() == text || each->accessibleName() == text))
                return each;
        return nullptr;
    }
};

} // namespace

TEST_F(AccountDialogsApp, AddAGitAccountWithANewKeyFromThePageThenEditIt)
{
    startDemo();
    app->page.set(Page::Accounts);
    QAbstractButton* add = nullptr;
    ASSERT_TRUE(waitFor([&] { return (add = shownButton(*windowed.window, "Add account")) != nullptr; }));
    QTest::mouseClick(add, Qt::LeftButton);
    auto* picker = sheet<AccountTypePicker>();
    ASSERT_TRUE(picker);
    EXPECT_TRUE(windowed.window->sheets()->appSheet()->isModal());
    QTest::mouseClick(shownButton(*picker, "Git host"), Qt::LeftButton);

    auto* dialog = sheet<GitAccountDialog>();
    ASSERT_TRUE(dialog);
    PlainField* name = nullptr;
    for (auto* child : dialog->findChildren<QWidget*>())
        if (auto* field = dynamic_cast<PlainField*>(child); field && !name)
            name = field;
    ASSERT_TRUE(name);
    QTest::keyClicks(name->editor(), "Work");
    QTest::mouseClick(shownButton(*dialog, "Generate a new key"), Qt::LeftButton);
    QTest::mouseClick(shownButton(*dialog, "Add account"), Qt::LeftButton);
    ASSERT_TRUE(closed());

    auto& ws = *app->workspace.get();
    ASSERT_EQ(ws.accounts().size(), 1u);
    const auto saved = ws.accounts().front();
    EXPECT_EQ(saved.label, "Work");
    EXPECT_EQ(saved.host, "github.com");
    ASSERT_TRUE(saved.publicKey);
    testsupport::TempDir dir;
    std::ofstream(dir / "key.pub") << *saved.publicKey << "\n";
    const auto read = testsupport::runCommand("ssh-keygen -l -f " + testsupport::shellQuote((dir / "key.pub").string()));
    EXPECT_EQ(read.exitCode, 0) << read.output;
    const auto secret = ws.accountSecret(saved);
    ASSERT_TRUE(secret && secret->privateKey);

    // The detail's Edit: the token field starts empty, and saving unchanged keeps the secret.
    QAbstractButton* edit = nullptr;
    ASSERT_TRUE(waitFor([&] { return (edit = shownButton(*windowed.window, "Edit")) != nullptr; }));
    QTest::mouseClick(edit, Qt::LeftButton);
    auto* editing = sheet<GitAccountDialog>();
    ASSERT_TRUE(editing);
    EXPECT_FALSE(editing->model()->isNew());
    for (auto* child : editing->findChildren<QWidget*>())
        if (auto* field = dynamic_cast<SecretField*>(child)) {
            EXPECT_TRUE(field->text().isEmpty());
        }
    QTest::mouseClick(shownButton(*editing, "Save changes"), Qt::LeftButton);
    ASSERT_TRUE(closed());
    EXPECT_EQ(ws.accountSecret(ws.accounts().front()), secret);
}

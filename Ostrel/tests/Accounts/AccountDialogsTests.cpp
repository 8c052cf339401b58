// Adding and editing accounts through the sheets the accounts model presents, in the demo.

#include "QtApp.h"

#include "Ostrel/Accounts/AccountDialogs.h"
#include "Ostrel/Accounts/AccountsModel.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/WidgetSheet.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;

namespace {

std::unique_ptr<QWidget> presented(AppState& app)
{
    const auto& sheet = app.sheet.get();
    if (!sheet)
        return nullptr;
    const auto* widgetSheet = dynamic_cast<const WidgetSheet*>(sheet->view.get());
    return std::unique_ptr<QWidget>(widgetSheet ? widgetSheet->make() : nullptr);
}

QPushButton* button(QWidget* root, const QString& text)
{
    for (auto* candidate : root->findChildren<QPushButton*>())
        if (candidate->text() == text)
            return candidate;
    return nullptr;
}

} // namespace

TEST(AccountDialogs, AddAGitAccountWithANewKeyThenEditIt)
{
    qtApp();
    const auto app = AppState::make({"ostrel", "--demo"});
    const auto model = app->accounts();
    ASSERT_TRUE(model);
    model->pickType();
    auto picker = presented(*app);
    ASSERT_TRUE(picker);
    auto* list = picker->findChild<QListWidget*>();
    ASSERT_TRUE(list);
    list->setCurrentRow(0);   // the git host comes first
    button(picker.get(), "Choose")->click();

    auto dialog = presented(*app);
    ASSERT_TRUE(dialog);
    const auto fields = dialog->findChildren<QLineEdit*>();
    ASSERT_GE(fields.size(), 5);
    fields[0]->setText("Work");   // the name; the host is GitHub's by default
    button(dialog.get(), "Generate key")->click();
    button(dialog.get(), "Add")->click();
    EXPECT_FALSE(app->sheet.get().has_value());   // saved: the sheet closed

    auto& ws = *app->vault.get();
    ASSERT_EQ(ws.accounts().size(), 1u);
    const auto saved = ws.accounts().front();
    EXPECT_EQ(saved.host, "github.com");
    ASSERT_TRUE(saved.publicKey);
    testsupport::TempDir dir;
    std::ofstream(dir / "key.pub") << *saved.publicKey << "\n";
    const auto read = testsupport::runCommand("ssh-keygen -l -f " + testsupport::shellQuote((dir / "key.pub").string()));
    EXPECT_EQ(read.exitCode, 0);
    const auto secret = ws.accountSecret(saved);
    ASSERT_TRUE(secret && secret->privateKey);

    // Edit: the secret field starts empty, and saving unchanged keeps the secret.
    model->editGit(saved);
    auto edit = presented(*app);
    ASSERT_TRUE(edit);
    int secrets = 0;
    for (auto* field : edit->findChildren<QLineEdit*>())
        if (field->echoMode() == QLineEdit::Password) {
            ++secrets;
            EXPECT_TRUE(field->text().isEmpty());
        }
    EXPECT_EQ(secrets, 1);
    button(edit.get(), "Save")->click();
    EXPECT_EQ(ws.accountSecret(ws.accounts().front()), secret);

    // A refused form keeps the dialog open with the reason.
    model->editGit(std::nullopt);
    auto empty = presented(*app);
    button(empty.get(), "Add")->click();
    EXPECT_TRUE(app->sheet.get().has_value());
}

TEST(AccountDialogs, PickerSearches)
{
    const auto all = AccountSheetsQt::types("");
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0].first, "git");
    EXPECT_EQ(all[1].first, "mcp");
    const auto hugging = AccountSheetsQt::types("hugging");
    ASSERT_EQ(hugging.size(), 1u);
    EXPECT_EQ(hugging[0].first, "huggingface");
    EXPECT_EQ(AccountSheetsQt::types("doctl").front().first, "digitalocean");   // by tool name
    EXPECT_TRUE(AccountSheetsQt::types("no such service anywhere").empty());
}

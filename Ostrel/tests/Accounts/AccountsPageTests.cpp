// The accounts page as the main window's page table makes it over the real root state.

#include "QtApp.h"

#include "Ostrel/Accounts/AccountsModel.h"
#include "Ostrel/Accounts/AccountsPage.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/App/RootWindowHost.h"
#include "Ostrel/Home/MainView.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelGit/OpenSshKeys.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;

namespace {

std::vector<QString> rows(QListWidget* list)
{
    std::vector<QString> out;
    for (int i = 0; i < list->count(); ++i)
        out.push_back(list->item(i)->text());
    return out;
}

bool detailShows(AccountsPage& page, const QString& text)
{
    for (auto* label : page.detail()->findChildren<QLabel*>())
        if (label->text() == text)
            return true;
    return false;
}

} // namespace

TEST(AccountsPage, ReachedFromThePageTableOverTheRootState)
{
    qtApp();
    const auto app = AppState::make({"ostrel", "--demo"});
    auto& ws = *app->vault.get();
    const auto pair = git::OpenSshKeys::generate("");
    ws.saveAccount(core::AccountDraft{.service = "github", .label = "Work", .host = "github.com", .publicKey = pair.publicKeyLine,
                                      .newSecret = core::AccountSecret{.privateKey = pair.privateKeyPem, .token = "t"}});
    // A shared account's label comes from another member: never rich text.
    ws.saveAccount(core::AccountDraft{.service = "mcp", .label = "<b>Tools</b>\u202e", .host = "npx x"});

    RootWindowHost host(app);
    const auto pages = standardPages();
    ASSERT_TRUE(pages.count(Page::Accounts));
    std::unique_ptr<QWidget> widget(pages.at(Page::Accounts)(host));
    auto* page = dynamic_cast<AccountsPage*>(widget.get());
    ASSERT_TRUE(page);
    widget->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(rows(page->list()), (std::vector<QString>{"This computer", "SSH agent", "SSH on this computer", "Git over HTTPS",
                                                         "Git hosts", "Work", "Connectors", "<b>Tools</b>\ufffd"}));
    // The first account is selected; its detail shows the unique alias and its actions.
    EXPECT_TRUE(detailShows(*page, "Work"));
    EXPECT_TRUE(detailShows(*page, "github.com-work"));
    std::vector<QString> buttons;
    for (auto* button : page->detail()->findChildren<QPushButton*>())
        buttons.push_back(button->text());
    EXPECT_EQ(buttons, (std::vector<QString>{"Test login", "Open shell", "Use in repository\u2026", "Copy public key", "Edit", "Remove"}));
    for (auto* label : page->detail()->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();

    // Search and the arrow keys.
    page->search()->setText(QStringLiteral("agent"));
    ASSERT_TRUE(waitFor([&] { return page->list()->count() == 2; }));
    QTest::keyClick(page->search(), Qt::Key_Up);
    ASSERT_TRUE(waitFor([&] { return detailShows(*page, "SSH agent"); }));
    EXPECT_EQ(app->accounts()->selection.get(), "pc:agent");
}

TEST(AccountsPage, WithoutAVault)
{
    qtApp();
    AccountsPage page(nullptr);
    bool found = false;
    for (auto* label : page.findChildren<QLabel*>())
        found = found || label->text() == "Open your vault to see your accounts.";
    EXPECT_TRUE(found);
}

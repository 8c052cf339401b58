// The accounts page in the running demo application: reached from the sidebar, its list with
// groups, search and keys, each state of the detail pane, this computer's ssh set-up and its
// removal in the demo's own folder, and a picture of the page with a few accounts.

#include "ComposedApp.h"

#include "Ostrel/Accounts/AccountDetail.h"
#include "Ostrel/Accounts/AccountList.h"
#include "Ostrel/Accounts/AccountWidgets.h"
#include "Ostrel/Accounts/AccountsModel.h"
#include "Ostrel/Accounts/AccountsPage.h"
#include "Ostrel/Accounts/ServiceLogo.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Pasteboard.h"
#include "OstrelAppCore/Accounts/AccountsService.h"
#include "OstrelGit/OpenSshKeys.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListView>

namespace ostrel::app::test {

namespace {

class AccountsPageApp : public ComposedApp {
protected:
    AccountsPage* open()
    {
        SidebarRow* row = nullptr;
        waitFor([&] {
            for (auto* each : windowed.window->findChildren<SidebarRow*>())
                if (each->toolTip() == "Accounts" && each->isVisible())
                    row = each;
            return row != nullptr;
        });
        if (!row)
            return nullptr;
        QTest::mouseClick(row, Qt::LeftButton);
        AccountsPage* found = nullptr;
        waitFor([&] {
            const auto pages = all<AccountsPage>(*windowed.window);
            found = pages.isEmpty() ? nullptr : pages.front();
            return found != nullptr;
        });
        return found;
    }

    AccountsModel& model() { return *app->accounts(); }

    // Two git accounts (one with a token), a live payment key and a shared connector whose label
    // another member wrote.
    void seed()
    {
        auto& ws = *app->workspace.get();
        const auto pair = git::OpenSshKeys::generate("");
        work = ws.saveAccount(core::AccountDraft{.service = "github", .label = "Work", .host = "github.com",
                                                 .publicKey = pair.publicKeyLine,
                                                 .newSecret = core::AccountSecret{.privateKey = pair.privateKeyPem, .token = "t"}});
        keyOnly = ws.saveAccount(core::AccountDraft{.service = "gitlab", .label = "Hobby", .host = "gitlab.com",
                                                    .publicKey = pair.publicKeyLine,
                                                    .newSecret = core::AccountSecret{.privateKey = pair.privateKeyPem}});
        stripe = ws.saveAccount(core::AccountDraft{
            .service = "stripe", .label = "Payments",
            .newSecret = core::AccountSecret{.env = std::vector<core::EnvPair>{{"STRIPE_API_KEY", "sk_live_x"}}},
            .mode = "live"});
        tools = ws.saveAccount(core::AccountDraft{.service = "mcp", .label = "<b>Tools</b>\u202e", .host = "npx x"});
    }

    // Every label the pane shows, in order.
    static QStringList texts(QWidget* root)
    {
        QStringList out;
        for (auto* label : root->findChildren<QLabel*>())
            if (label->isVisibleTo(root))
                out << label->text();
        return out;
    }
    static QStringList buttons(QWidget* root)
    {
        QStringList out;
        for (auto* button : all<StyledButton>(*root))
            out << button->text();
        return out;
    }
    static StyledButton* button(QWidget* root, const QString& title)
    {
        for (auto* each : all<StyledButton>(*root))
            if (each->text() == title)
                return each;
        return nullptr;
    }
    static QStringList rows(AccountList* list)
    {
        QStringList out;
        for (int i = 0; i < list->rows()->rowCount(); ++i)
            out << list->rows()->index(i).data().toString();
        return out;
    }
    // What the pane shows settles after the model's change has been drawn.
    bool paneShows(AccountsPage& page, const QString& text)
    {
        return waitFor([&] { return texts(page.detail()->content()).contains(text); });
    }

    data::AccountRow work, keyOnly, stripe, tools;
};

} // namespace

TEST_F(AccountsPageApp, TheSidebarShowsTheGroupedListAndTheFirstAccount)
{
    startDemo();
    seed();
    AccountsPage* page = open();
    ASSERT_TRUE(page);
    ASSERT_TRUE(waitFor([&] { return rows(page->list()).contains("Payments"); }));
    EXPECT_EQ(rows(page->list()), (QStringList{"This computer", "SSH agent", "SSH on this computer", "Git over HTTPS",
                                               "Git hosts", "Hobby", "Work", "Payments and commerce", "Payments", "Connectors",
                                               "<b>Tools</b>\ufffd"}))
        << "the catalogue's category heading, then the account";
    // Nothing was chosen: the first saved account is shown, and the model keeps nothing.
    EXPECT_TRUE(paneShows(*page, "Hobby"));
    EXPECT_EQ(model().selection.get(), std::nullopt);
    // A shared label is plain text wherever it shows, in the list's spoken row too.
    const int toolsRow = page->list()->rows()->rowOf(core::AccountsLayout::keyOf(tools));
    ASSERT_GE(toolsRow, 0);
    EXPECT_EQ(page->list()->rows()->index(toolsRow).data(Qt::AccessibleTextRole).toString(),
              "<b>Tools</b>\ufffd, MCP connector, not tested");
    for (auto* label : page->detail()->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    EXPECT_EQ(page->note()->textFormat(), Qt::PlainText);
    EXPECT_EQ(page->addButton()->width(), 130);
    EXPECT_EQ(page->list()->width(), 300);

    // A note shows above the card, in the danger colour when it is an error; none leaves no line.
    EXPECT_FALSE(page->note()->isVisible());
    model().noteIsError.set(true);
    model().note.set("Couldn't delete: locked");
    ASSERT_TRUE(waitFor([&] { return page->note()->isVisible(); }));
    EXPECT_EQ(page->note()->color(), ThemeColor(ThemeRole::Danger));
}

TEST_F(AccountsPageApp, SearchAndKeysMoveTheSelectionAndActOnlyWhereAllowed)
{
    startDemo();
    seed();
    AccountsPage* page = open();
    ASSERT_TRUE(page);
    AccountList* list = page->list();

    struct Search {
        const char* query;
        QStringList entries;
    };
    const Search searches[] = {
        {"", {"SSH agent", "SSH on this computer", "Git over HTTPS", "Hobby", "Work", "Payments", "<b>Tools</b>\ufffd"}},
        {"THIS computer", {"SSH agent", "SSH on this computer", "Git over HTTPS"}},
        {"git work", {"Work"}},
        {"stripe", {"Payments"}},
        {"nothing like it", {}},
    };
    for (const auto& s : searches) {
        SCOPED_TRACE(s.query);
        list->search()->setText(QString::fromUtf8(s.query));
        ASSERT_TRUE(waitFor([&] { return model().query.get() == s.query; }));
        QStringList entries;
        bool nothingLine = false;
        ASSERT_TRUE(waitFor([&] {
            entries.clear();
            nothingLine = false;
            for (int i = 0; i < list->rows()->rowCount(); ++i) {
                const auto index = list->rows()->index(i);
                const auto kind = static_cast<AccountListRows::RowKind>(index.data(AccountListRows::KindRole).toInt());
                if (kind == AccountListRows::RowKind::entry)
                    entries << index.data().toString();
                nothingLine = nothingLine || kind == AccountListRows::RowKind::nothingMatches;
            }
            return entries == s.entries;
        })) << entries.join(", ").toStdString();
        EXPECT_EQ(nothingLine, s.entries.isEmpty());
    }
    list->search()->clear();

    const std::string agent = core::AccountsLayout::agentKey;
    const std::string workKey = core::AccountsLayout::keyOf(work), toolsKey = core::AccountsLayout::keyOf(tools);
    struct Key {
        const char* what;
        const char* query;
        std::optional<std::string> from;
        QWidget* where;
        int key;
        std::optional<std::string> to;
    };
    const std::string git = core::AccountsLayout::gitKey, ssh = core::AccountsLayout::sshKey;
    const Key keys[] = {
        {"down from nothing: the first entry", "this computer", std::nullopt, list->view(), Qt::Key_Down, agent},
        {"up from nothing: the last entry", "this computer", std::nullopt, list->view(), Qt::Key_Up, git},
        {"nothing chosen: the first saved account counts", "", std::nullopt, list->view(), Qt::Key_Down, workKey},
        {"down on the last stays", "", toolsKey, list->view(), Qt::Key_Down, toolsKey},
        {"up in the search field", "", workKey, list->search(), Qt::Key_Up, core::AccountsLayout::keyOf(keyOnly)},
        {"down in the search field", "", agent, list->search(), Qt::Key_Down, ssh},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k.what);
        list->search()->setText(QString::fromUtf8(k.query));
        model().selection.set(k.from);
        QCoreApplication::processEvents();
        QTest::keyClick(k.where, static_cast<Qt::Key>(k.key));
        EXPECT_TRUE(waitFor([&] { return model().selection.get() == k.to; }));
    }
    list->search()->clear();

    // Return and Delete act only where the selected entry's actions allow.
    const size_t tabsBefore = windowed.model->tabs.get().size();
    for (const auto& from : {agent, core::AccountsLayout::keyOf(keyOnly), toolsKey}) {
        SCOPED_TRACE(from);
        model().selection.set(from);
        QCoreApplication::processEvents();
        QTest::keyClick(list->view(), Qt::Key_Return);
        QCoreApplication::processEvents();
        EXPECT_EQ(windowed.model->tabs.get().size(), tabsBefore);
    }
    model().selection.set(workKey);
    QCoreApplication::processEvents();
    QTest::keyClick(list->view(), Qt::Key_Return);
    EXPECT_TRUE(waitFor([&] { return windowed.model->tabs.get().size() == tabsBefore + 1; }))
        << "a shell signed in with the account";
    // The shell's tab took the window: back to the page, built afresh.
    ASSERT_TRUE(waitFor([&] { return all<AccountsPage>(*windowed.window).isEmpty(); }));
    page = open();
    ASSERT_TRUE(page);
    list = page->list();

    const auto asked = alerts->titles().size();
    model().selection.set(agent);
    QCoreApplication::processEvents();
    QTest::keyClick(list->view(), Qt::Key_Delete);
    EXPECT_EQ(alerts->titles().size(), asked) << "this computer's entries are never removed";
    model().selection.set(core::AccountsLayout::keyOf(stripe));
    QCoreApplication::processEvents();
    QTest::keyClick(list->view(), Qt::Key_Delete);
    ASSERT_TRUE(waitFor([&] { return alerts->titles().size() == asked + 1; }));
    EXPECT_EQ(alerts->titles().back(), "Delete account");
    EXPECT_FALSE(model().account(core::AccountsLayout::keyOf(stripe))) << "confirmed, so deleted";
}

TEST_F(AccountsPageApp, TheDetailPaneInEachOfItsStates)
{
    startDemo();
    AccountsPage* page = open();
    ASSERT_TRUE(page);
    // No saved accounts: the invitation, though this computer's entries are listed.
    ASSERT_TRUE(paneShows(*page, "No accounts yet"));
    EXPECT_EQ(buttons(page->detail()->content()), QStringList{"Add account"});
    EXPECT_EQ(button(page->detail()->content(), "Add account")->width(), 130);
    // The invitation takes the column's width (up to 760), so its sentences wrap, never cut.
    const auto columnWidth = [&] { return std::min(760, page->detail()->viewport()->width() - 64); };
    EXPECT_TRUE(waitFor([&] { return page->detail()->content()->width() == columnWidth(); }))
        << page->detail()->content()->width() << " in " << columnWidth();

    seed();
    model().refresh();
    // This computer's three pages, as their state is now.
    struct Mac {
        const char* key;
        QString title;
        QString status;
        QStringList buttons;
    };
    const Mac macs[] = {
        {core::AccountsLayout::agentKey, "SSH agent", "", {}},
        {core::AccountsLayout::sshKey, "SSH on this computer", "Not set up", {"Set up\u2026"}},
        {core::AccountsLayout::gitKey, "Git over HTTPS", "Not set up", {"Set up\u2026"}},
    };
    for (const auto& m : macs) {
        SCOPED_TRACE(m.key);
        model().selection.set(std::string(m.key));
        ASSERT_TRUE(waitFor([&] { return dynamic_cast<ThisMacDetailView*>(page->detail()->content()) != nullptr
                                      && texts(page->detail()->content()).contains(m.title); }));
        if (!m.status.isEmpty()) {
            EXPECT_TRUE(texts(page->detail()->content()).contains(m.status));
        }
        EXPECT_EQ(buttons(page->detail()->content()), m.buttons);
    }
    // Git's button waits while an operation runs; the ssh button does not.
    model().busy.set(true);
    ASSERT_TRUE(waitFor([&] { return !button(page->detail()->content(), "Set up\u2026")->isEnabled(); }));
    model().selection.set(std::string(core::AccountsLayout::sshKey));
    ASSERT_TRUE(waitFor([&] { return texts(page->detail()->content()).contains("SSH on this computer"); }));
    auto* sshButton = button(page->detail()->content(), "Set up\u2026");
    EXPECT_TRUE(sshButton->isEnabled());
    EXPECT_EQ(sshButton->accessibleName(), "Set up\u2026 SSH on this computer");
    model().busy.set(false);

    // A live key whose last check failed: the red line with its help, the explanation box, the
    // pills and the amber warning.
    model().results.set({{stripe.id, AccountsModel::CheckResult{false, "Invalid API key\n\n  Try: make a new key  \nRan: stripe whoami",
                                                                core::Clock::now()}}});
    model().selection.set(core::AccountsLayout::keyOf(stripe));
    ASSERT_TRUE(waitFor([&] { return dynamic_cast<AccountDetail*>(page->detail()->content()) != nullptr
                                  && texts(page->detail()->content()).contains("Payments"); }));
    QWidget* detail = page->detail()->content();
    const auto pills = all<AccountPill>(*detail);
    ASSERT_EQ(pills.size(), 2);
    EXPECT_EQ(pills[0]->text(), "LIVE");
    EXPECT_TRUE(pills[0]->accent());
    EXPECT_EQ(pills[1]->text(), "Personal");
    EXPECT_FALSE(pills[1]->accent());
    const auto boxes = all<FailureBox>(*detail);
    ASSERT_EQ(boxes.size(), 1);
    QStringList lines;
    for (auto* line : boxes[0]->lines())
        lines << line->text();
    EXPECT_EQ(lines, (QStringList{"Invalid API key", "Try: make a new key", "Ran: stripe whoami"}));
    EXPECT_EQ(boxes[0]->lines()[0]->color(), ThemeColor(ThemeRole::Danger));
    EXPECT_EQ(boxes[0]->lines()[1]->color(), ThemeColor(ThemeRole::Muted));
    EXPECT_TRUE(texts(detail).contains(QString::fromUtf8(core::AccountsLayout::liveWarning)));
    EXPECT_EQ(button(detail, "Remove")->buttonStyle().name, std::string("GhostButtonStyle"));
    EXPECT_EQ(button(detail, "Remove")->height(), 30);

    // The status line of the git account as its check goes: no result yet (a check is possible),
    // running, passed.
    struct Status {
        const char* what;
        std::optional<AccountsModel::CheckResult> result;
        QString text;
        QColor color;
        QString help;
    };
    const Status statuses[] = {
        {"not tested yet: no help", std::nullopt, "Not tested yet", Theme::color(ThemeRole::Muted), ""},
        {"checking: muted, no box", AccountsModel::CheckResult{std::nullopt, "Checking\u2026", core::Clock::now()},
         "Checking\u2026", Theme::color(ThemeRole::Muted), "Checking\u2026"},
        {"works: green", AccountsModel::CheckResult{true, "Signed in as <b>octo</b>", core::Clock::now()}, "",
         AccountDot::green(), "Signed in as <b>octo</b>"},
    };
    for (const auto& st : statuses) {
        SCOPED_TRACE(st.what);
        std::map<data::Guid, AccountsModel::CheckResult> results;
        if (st.result)
            results[work.id] = *st.result;
        model().results.set(results);
        model().selection.set(core::AccountsLayout::keyOf(work));
        ThemedLabel* line = nullptr;
        ASSERT_TRUE(waitFor([&] {
            line = nullptr;
            for (auto* label : all<ThemedLabel>(*page->detail()->content()))
                if (st.text.isEmpty() ? label->text().startsWith("\u2713 Works") : label->text() == st.text)
                    line = label;
            return line != nullptr;
        }));
        EXPECT_EQ(line->palette().color(QPalette::WindowText).rgb(), st.color.rgb());
        EXPECT_EQ(line->toolTip(), st.help);
        EXPECT_TRUE(all<FailureBox>(*page->detail()->content()).isEmpty());
    }

    // A git account: its actions in order, Test login waiting while busy, the public key copied.
    model().selection.set(core::AccountsLayout::keyOf(work));
    ASSERT_TRUE(waitFor([&] { return texts(page->detail()->content()).contains("Work"); }));
    detail = page->detail()->content();
    EXPECT_EQ(buttons(detail), (QStringList{"Test login", "Open shell with it", "Use in a repository\u2026",
                                            "Copy public key", "Edit", "Remove"}));
    EXPECT_EQ(all<ServiceLogo>(*detail).front()->id(), "git") << "no mark of its own: the generic git logo";
    std::string copied;
    Pasteboard::setCopier([&](const std::string& text) { copied = text; });
    QTest::mouseClick(button(detail, "Copy public key"), Qt::LeftButton);
    Pasteboard::setCopier({});
    EXPECT_EQ(copied, *work.publicKey);
    EXPECT_EQ(model().note.get(), "Public key copied.");
    model().busy.set(true);
    EXPECT_TRUE(waitFor([&] { return !button(page->detail()->content(), "Test login")->isEnabled(); }));
    model().busy.set(false);
}

TEST_F(AccountsPageApp, SetsUpAndRemovesSshInTheDemosOwnFolder)
{
    startDemo();
    seed();
    AccountsPage* page = open();
    ASSERT_TRUE(page);
    const fs::path ssh = model().service().sshDir();
    ASSERT_FALSE(fs::exists(ssh / "ostrel" / "config"));
    model().selection.set(std::string(core::AccountsLayout::sshKey));
    ASSERT_TRUE(waitFor([&] { return button(page->detail()->content(), "Set up\u2026") != nullptr; }));
    QTest::mouseClick(button(page->detail()->content(), "Set up\u2026"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return button(page->detail()->content(), "Remove") != nullptr; }));
    EXPECT_TRUE(fs::exists(ssh / "ostrel" / "config"));
    EXPECT_NE(fileText((ssh / "config").string()).find("Include ostrel/config"), std::string::npos);
    EXPECT_TRUE(texts(page->detail()->content()).contains("\u2713 Set up"));
    EXPECT_TRUE(texts(page).contains(QString::fromUtf8(model().note.get().c_str())));

    QTest::mouseClick(button(page->detail()->content(), "Remove"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return button(page->detail()->content(), "Set up\u2026") != nullptr; }));
    EXPECT_FALSE(fs::exists(ssh / "ostrel"));
    EXPECT_EQ(fileText((ssh / "config").string()).find("Include ostrel/config"), std::string::npos);
}

TEST_F(AccountsPageApp, APageWithAFewAccountsOnAScreen)
{
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    startDemo();
    seed();
    model().results.set({{work.id, AccountsModel::CheckResult{true, "Signed in as octo", core::Clock::now()}},
                         {stripe.id, AccountsModel::CheckResult{false, "Invalid API key\nTry: make a new key",
                                                                core::Clock::now()}}});
    AccountsPage* page = open();
    ASSERT_TRUE(page);
    windowed.window->resize(1200, 820);
    model().selection.set(core::AccountsLayout::keyOf(stripe));
    ASSERT_TRUE(waitFor([&] { return texts(page->detail()->content()).contains("Payments")
                                  && all<FailureBox>(*page->detail()->content()).size() == 1
                                  && page->detail()->content()->isVisible(); }));
    QDir().mkpath(QStringLiteral(OSTREL_TEST_ARTIFACTS));
    const QImage shot = windowed.window->grab().toImage();
    EXPECT_TRUE(shot.save(QStringLiteral(OSTREL_TEST_ARTIFACTS "/accounts-page.png")));
    // The list column is drawn on the panel colour below its last row.
    const QPoint below = page->list()->mapTo(windowed.window, QPoint(150, page->list()->height() - 4));
    EXPECT_EQ(QColor(shot.pixel(below * shot.devicePixelRatio())).rgb(), Theme::color(ThemeRole::Panel).rgb());
}

TEST(AccountsPage, WithoutAVault)
{
    qtApp();
    AccountsPage page(nullptr);
    bool found = false;
    for (auto* label : page.findChildren<QLabel*>())
        found = found || label->text() == "Open your vault to see your accounts.";
    EXPECT_TRUE(found);
    EXPECT_TRUE(page.findChildren<QListView*>().isEmpty());
    EXPECT_TRUE(page.findChildren<QPushButton*>().isEmpty());
}

} // namespace ostrel::app::test

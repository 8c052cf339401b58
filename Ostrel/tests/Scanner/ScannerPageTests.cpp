// The SSH scanner page through the demo application's real main window: the sidebar entry and
// the home action, the canned scan with its progress, the table and the adding section, the
// model slot of the scanner feature, and a page without a vault. The demo's scan sends nothing.

#include "ComposedApp.h"

#include "Ostrel/Home/PageFrame.h"
#include "Ostrel/Scanner/ScannerFeature.h"
#include "Ostrel/Scanner/ScannerPage.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/FormRows.h"
#include "OstrelAppCore/Scanner/DemoScan.h"
#include "OstrelAppCore/Scanner/ScannerModel.h"

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>

namespace ostrel::app::test {
namespace {

class Scanner : public ComposedApp {
protected:
    ~Scanner() override
    {
        if (const auto model = ScannerFeature::current())
            model->stop();
    }
    // Through the sidebar's "SSH scanner".
    ScannerPage* page()
    {
        SidebarRow* row = nullptr;
        waitFor([&] {
            for (auto* each : windowed.window->findChildren<SidebarRow*>())
                if (each->toolTip() == "SSH scanner" && each->isVisible())
                    row = each;
            return row != nullptr;
        });
        if (!row)
            return nullptr;
        QTest::mouseClick(row, Qt::LeftButton);
        return shownPage();
    }
    ScannerPage* shownPage()
    {
        ScannerPage* found = nullptr;
        waitFor([&] {
            const auto pages = all<ScannerPage>(*windowed.window);
            found = pages.isEmpty() ? nullptr : pages.front();
            return found != nullptr;
        });
        return found;
    }
    template <class T> T* named(QWidget& root, const QString& name)
    {
        for (auto* each : root.findChildren<T*>(name))
            if (each->isVisibleTo(&root))
                return each;
        return nullptr;
    }
    QAbstractButton* byAccessibleName(QWidget& root, const QString& name)
    {
        for (auto* each : root.findChildren<QAbstractButton*>())
            if (each->accessibleName() == name && each->isVisibleTo(&root))
                return each;
        return nullptr;
    }
    QList<QWidget*> rows(QWidget& root)
    {
        QList<QWidget*> out;
        for (auto* each : root.findChildren<QWidget*>())
            if (each->objectName().startsWith("row:") && each->isVisibleTo(&root))
                out << each;
        return out;
    }
    bool scanned(const std::shared_ptr<core::ScannerModel>& model)
    {
        return waitFor([&] { return !model->scanning(); }, 20s);
    }
};

TEST_F(Scanner, TheDemoScansItsCannedServersAndAddsThemThroughThePage)
{
    startDemo();
    auto* shown = page();
    ASSERT_TRUE(shown);
    const auto model = shown->model();
    ASSERT_TRUE(model);
    EXPECT_EQ(model, ScannerFeature::model(*app)) << "one model per vault";
    auto& view = *shown;
    auto* scope = named<PlainField>(view, "scope");
    auto* ports = named<PlainField>(view, "ports");
    auto* scan = named<QPushButton>(view, "scan");
    ASSERT_TRUE(scope && ports && scan);
    EXPECT_EQ(scope->text(), "192.168.1.0/24");
    EXPECT_EQ(scope->editor()->accessibleName(), "Networks or addresses to scan");
    EXPECT_EQ(ports->text(), "22");
    EXPECT_EQ(scan->text(), "Scan");
    EXPECT_FALSE(named<QProgressBar>(view, "progress"));
    EXPECT_FALSE(named<QLabel>(view, "progressText")) << "an empty line shows nothing";
    EXPECT_FALSE(named<QLabel>(view, "message"));
    EXPECT_EQ(named<QLabel>(view, "empty")->text(), "Nothing scanned yet. Press Scan.");
    EXPECT_FALSE(named<QPushButton>(view, "add")->isEnabled());

    // A bad port list: the message in the danger colour, and no scan.
    ports->editor()->selectAll();
    QTest::keyClicks(ports->editor(), "22-");
    QTest::keyClick(ports->editor(), Qt::Key_Return);
    EXPECT_FALSE(model->scanning());
    auto* message = named<ThemedLabel>(view, "message");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text(), "\"22-\" isn't a port or port range.");
    EXPECT_EQ(message->color(), ThemeColor(ThemeRole::Danger));
    EXPECT_TRUE(message->textInteractionFlags() & Qt::TextSelectableByMouse);

    ports->editor()->selectAll();
    QTest::keyClicks(ports->editor(), "22");
    QTest::keyClick(scope->editor(), Qt::Key_Return);
    ASSERT_TRUE(model->scanning());
    EXPECT_FALSE(named<QLabel>(view, "message"));
    EXPECT_EQ(scan->text(), "Stop");
    EXPECT_FALSE(scope->isEnabled());
    EXPECT_FALSE(ports->isEnabled());
    EXPECT_TRUE(named<QProgressBar>(view, "progress"));
    EXPECT_EQ(named<QLabel>(view, "progressText")->text(), "Scanning 254 addresses\xE2\x80\xA6");
    ASSERT_TRUE(scanned(model));
    EXPECT_FALSE(named<QProgressBar>(view, "progress"));
    EXPECT_EQ(scan->text(), "Scan again");
    EXPECT_TRUE(scope->isEnabled());

    const auto servers = core::DemoScan::servers();
    ASSERT_EQ(model->rows().size(), servers.size()) << model->progressText();
    ASSERT_TRUE(waitFor([&] { return size_t(rows(view).size()) == servers.size(); }));
    EXPECT_EQ(named<QLabel>(view, "progressText")->text(),
              QString("Done. %1 SSH servers found among 254 addresses.").arg(servers.size()));
    EXPECT_FALSE(named<QLabel>(view, "empty"));
    auto* selectAll = named<QCheckBox>(view, "selectAll");
    EXPECT_TRUE(selectAll->isChecked());
    EXPECT_EQ(named<QPushButton>(view, "add")->text(), QString("Add %1 to vault").arg(servers.size()));
    selectAll->click();
    EXPECT_EQ(model->addCount(), 0);
    EXPECT_FALSE(named<QPushButton>(view, "add")->isEnabled());
    EXPECT_EQ(named<QPushButton>(view, "add")->text(), "Add selected to vault");

    // One row's name, edited in place: the field keeps its focus while the model follows.
    const QString first = QString::fromStdString(servers.front().address.description());
    auto* rowName = [&]() -> QLineEdit* {
        for (auto* each : view.findChildren<QLineEdit*>())
            if (each->accessibleName() == "Name to save for " + first)
                return each;
        return nullptr;
    }();
    ASSERT_TRUE(rowName);
    EXPECT_EQ(rowName->text(), "router");
    rowName->setFocus();
    rowName->selectAll();
    QTest::keyClicks(rowName, "gateway");
    EXPECT_EQ(model->rows().front().name, "gateway");
    EXPECT_EQ(rowName->text(), "gateway");

    auto* save = byAccessibleName(view, "Save " + first + " to the vault");
    ASSERT_TRUE(save);
    EXPECT_EQ(save->toolTip(), "Add only " + first + " to the vault");
    save->click();
    EXPECT_EQ(model->message(), "Added 1 client to your vault and trusted 1 host key. Find them on the Clients page.");
    ASSERT_TRUE(waitFor([&] { return !byAccessibleName(view, "Save " + first + " to the vault"); }));
    QWidget* savedRow = nullptr;
    ASSERT_TRUE(waitFor([&] {
        return (savedRow = named<QWidget>(view, QString::fromStdString("row:" + model->rows().front().id())));
    }));
    EXPECT_EQ(all<Pill>(*savedRow).size(), 1);
    QCheckBox* savedTick = nullptr;
    for (auto* each : savedRow->findChildren<QCheckBox*>())
        savedTick = each;
    ASSERT_TRUE(savedTick);
    EXPECT_FALSE(savedTick->isEnabled());
    const auto clients = app->workspace.get()->clients();
    EXPECT_TRUE(std::any_of(clients.begin(), clients.end(), [&](const data::ClientRow& c) {
        return c.name == "gateway" && c.host == first.toStdString() && c.settings().auth == "ask";
    }));

    // The folder menu read again after the add made the "Scanned" folder.
    auto* folder = named<Choice>(view, "folder");
    ASSERT_TRUE(waitFor([&] { return (folder = named<Choice>(view, "folder")) && folder->itemLabels().contains("Scanned"); }));
    EXPECT_EQ(folder->itemLabels().mid(0, 2), (QStringList{"No folder", "New folder: Scanned"}));

    // The table scrolls sideways once the page is narrower than its columns.
    windowed.window->resize(700, 700);
    auto* table = named<QScrollArea>(view, "table");
    ASSERT_TRUE(waitFor([&] { return table->horizontalScrollBar()->maximum() > 0; }));
}

TEST_F(Scanner, TheHomeActionOpensThePageAndTheSlotFollowsTheVault)
{
    startDemo();
    const auto center = app->settingsCenter();
    ASSERT_TRUE(center);
    const auto& actions = center->homeActions.get();
    const auto action = std::find_if(actions.begin(), actions.end(), [](const HomeAction& a) { return a.title == "Scan network"; });
    ASSERT_NE(action, actions.end());
    EXPECT_EQ(action->help, "Find the SSH servers on your network and add the ones you want");
    const auto import = std::find_if(actions.begin(), actions.end(), [](const HomeAction& a) { return a.title == "Import clients…"; });
    EXPECT_LT(action, import) << "before the root state's own home actions";
    action->run();
    EXPECT_EQ(app->page.get(), Page::Scanner);
    auto* shown = shownPage();
    ASSERT_TRUE(shown);

    const auto model = ScannerFeature::model(*app);
    EXPECT_EQ(ScannerFeature::model(*app), model);
    model->startOrStop();
    ASSERT_TRUE(model->scanning());
    const auto workspace = app->workspace.get();
    app->workspace.set(nullptr);
    EXPECT_EQ(ScannerFeature::model(*app), nullptr);
    EXPECT_EQ(ScannerFeature::current(), nullptr);
    ASSERT_TRUE(waitFor([&] { return !model->scanning(); })) << "a dropped model's scan is cancelled";
    EXPECT_EQ(model->progressText().rfind("Stopped. ", 0), 0u) << model->progressText();
    ASSERT_TRUE(waitFor([&] { return !shownPage() || !shownPage()->model(); }));
    QStringList texts;
    const auto shownTexts = [&] {
        texts.clear();
        if (auto* now = shownPage())
            for (auto* label : now->findChildren<QLabel*>())
                if (label->isVisible())
                    texts << label->text();
        return texts == QStringList{"SSH scanner", "The vault isn't open."};
    };
    EXPECT_TRUE(waitFor(shownTexts)) << texts.join(" | ").toStdString();


    app->workspace.set(workspace);
    const auto again = ScannerFeature::model(*app);
    ASSERT_TRUE(again);
    EXPECT_NE(again, model) << "a vault opened again gets a model of its own";
}

TEST_F(Scanner, ThePageWithALoopbackScopeOnAScreen)
{
    startDemo();
    auto* shown = page();
    ASSERT_TRUE(shown);
    const auto model = shown->model();
    auto* scope = named<PlainField>(*shown, "scope");
    scope->editor()->selectAll();
    QTest::keyClicks(scope->editor(), "127.0.0.1-20");
    EXPECT_EQ(model->scope(), "127.0.0.1-20");
    // The demo's scan answers nothing outside its own scope, so this scan finds nothing.
    QTest::keyClick(scope->editor(), Qt::Key_Return);
    ASSERT_TRUE(scanned(model));
    EXPECT_EQ(model->emptyText(),
              "No SSH servers answered. Check the network and port, and that the servers are switched on.");
    // The last change is laid out on the next turns of the event loop; then the table is as high
    // as its empty line and the button as wide as its new title.
    auto* scan = named<QPushButton>(*shown, "scan");
    auto* table = named<QScrollArea>(*shown, "table");
    ASSERT_TRUE(scan && table);
    EXPECT_TRUE(waitFor([&] {
        return scan->width() >= scan->sizeHint().width() && table->height() >= table->sizeHint().height();
    }));
    EXPECT_EQ(named<QLabel>(*shown, "empty")->text().toStdString(), model->emptyText());
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        QDir().mkpath(QStringLiteral(OSTREL_TEST_ARTIFACTS));
        EXPECT_TRUE(windowed.window->grab().save(QStringLiteral(OSTREL_TEST_ARTIFACTS "/scanner-page-loopback.png")));
    }
}

} // namespace
} // namespace ostrel::app::test

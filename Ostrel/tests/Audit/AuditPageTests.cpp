// The Audit log page in the running demo application: reached from the sidebar, its list made
// only as rows come into view, paging, the search field bound to the form, the verification
// line, the narrow layout, and a picture of a log grouped by day.

#include "ComposedApp.h"

#include "Ostrel/Audit/AuditPage.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/FormRows.h"

#include <QDir>
#include <QLabel>
#include <QListView>
#include <QScrollArea>
#include <QScrollBar>

namespace ostrel::app::test {

namespace {

class AuditPageApp : public ComposedApp {
protected:
    AuditPageApp() { AuditPageModel::forgetLastForm(); }
    ~AuditPageApp() override { AuditPageModel::forgetLastForm(); }

    AuditPage* open()
    {
        SidebarRow* row = nullptr;
        waitFor([&] {
            for (auto* each : windowed.window->findChildren<SidebarRow*>())
                if (each->toolTip() == "Audit log" && each->isVisible())
                    row = each;
            return row != nullptr;
        });
        if (!row)
            return nullptr;
        QTest::mouseClick(row, Qt::LeftButton);
        AuditPage* found = nullptr;
        waitFor([&] {
            const auto pages = all<AuditPage>(*windowed.window);
            found = pages.isEmpty() ? nullptr : pages.front();
            return found != nullptr;
        });
        return found;
    }
    void seed(int count)
    {
        auto& workspace = *app->workspace.get();
        for (int i = 0; i < count; ++i) {
            if (i % 3 == 0)
                workspace.audit("ai", "mcp.run", std::string("web"),
                            data::JSONValue::obj({{"command", data::JSONValue("uptime " + std::to_string(i))}, {"exit", data::JSONValue(i % 5)}}));
            else if (i % 3 == 1)
                workspace.audit("session", "session.connect", std::string("db"), data::JSONValue::obj({{"protocol", data::JSONValue("ssh")}}));
            else
                workspace.audit("ai", "mcp.deny", std::string("web"), data::JSONValue::obj({{"command", data::JSONValue("rm -rf /")}}));
        }
    }
    static QLabel* label(QWidget& root, const char* name) { return root.findChild<QLabel*>(QString::fromLatin1(name)); }
};

} // namespace

TEST_F(AuditPageApp, TheSidebarOpensALazyPagedList)
{
    startDemo();
    seed(1000);
    AuditPage* page = open();
    ASSERT_TRUE(page);
    EXPECT_EQ(app->page.get(), Page::Audit);
    page->redrawNow();
    const int total = static_cast<int>(app->workspace.get()->auditEntries().size());
    ASSERT_GE(total, 1000);
    EXPECT_EQ(page->rows()->rowCount(), 300);
    ASSERT_TRUE(waitFor([&] { return page->rows()->made() > 0; })) << "the visible rows are painted";
    EXPECT_LT(page->rows()->made(), 100u) << "rows out of view are never made";

    page->scroll()->verticalScrollBar()->setValue(page->scroll()->verticalScrollBar()->maximum());
    const size_t before = page->rows()->made();
    ASSERT_TRUE(waitFor([&] { return page->rows()->made() > before; })) << "scrolling in makes the rows";

    auto* more = button(*page, QString::fromStdString("Show 300 more"));
    ASSERT_TRUE(more);
    more->click();
    ASSERT_TRUE(waitFor([&] { return page->rows()->rowCount() == 600; }));

    PlainField* search = nullptr;
    for (auto* field : all<PlainField>(*page))
        if (field->editor()->placeholderText() == "Search the audit log")
            search = field;
    ASSERT_TRUE(search);
    QTest::keyClicks(search->editor(), "uptime");
    ASSERT_TRUE(waitFor([&] { return page->model().form().search == "uptime"; }));
    ASSERT_TRUE(waitFor([&] { return page->rows()->rowCount() == 300; })) << "a form change lists the first page again";
    EXPECT_TRUE(waitFor([&] {
        return label(*page, "auditStatus")->text().startsWith("334 of " + QString::number(total) + " shown (the first 300 listed)");
    })) << label(*page, "auditStatus")->text().toStdString();

    button(*page, "Verify chain")->click();
    ASSERT_TRUE(waitFor([&] { return label(*page, "auditVerify")->text().startsWith("Chain intact: all "); }));
    EXPECT_EQ(label(*page, "auditVerify")->palette().color(QPalette::WindowText), Theme::accent());
    EXPECT_FALSE(button(*page, "Show that entry")->isVisible());

    // Narrow below 800 points of page, wide from there.
    windowed.window->resize(760, 700);
    ASSERT_TRUE(waitFor([&] { return page->delegate()->narrow(); }));
    windowed.window->resize(1500, 800);
    ASSERT_TRUE(waitFor([&] { return !page->delegate()->narrow(); }));
}

TEST_F(AuditPageApp, AnEmptyFormAfterSigningOut)
{
    startDemo();
    AuditPage* page = open();
    ASSERT_TRUE(page);
    page->model().edit([](core::AuditForm& form) { form.device = "desk"; });
    EXPECT_EQ(AuditPageModel::lastForm().device, "desk");
    app->signOut();
    ASSERT_TRUE(waitFor([&] { return !AuditPageModel::lastForm().device; }))
        << "the next person to sign in never sees this one's search";
}

TEST_F(AuditPageApp, ALogGroupedByDayOnAScreen)
{
    startDemo();
    seed(60);
    AuditPage* page = open();
    ASSERT_TRUE(page);
    windowed.window->resize(1200, 1100);
    page->model().edit([](core::AuditForm& form) { form.group = core::AuditGroupBy::Day; });
    page->redrawNow();
    ASSERT_TRUE(waitFor([&] { return page->rows()->rowCount() > 0 && page->rows()->item(0).kind == AuditListItem::Kind::Header; }));
    ASSERT_TRUE(waitFor([&] { return page->rows()->made() > 0; }));
    QDir().mkpath(QStringLiteral(OSTREL_TEST_ARTIFACTS));
    EXPECT_TRUE(windowed.window->grab().save(QStringLiteral(OSTREL_TEST_ARTIFACTS "/audit-page-by-day.png")));
}

} // namespace ostrel::app::test

// The application as a person meets it: every page, menu command and dialog reached through
// the real composition.

#include "ComposedApp.h"

#include "Ostrel/App/RootWindowHost.h"
#include "Ostrel/Home/MainView.h"
#include "Ostrel/Home/PageFrame.h"
#include "Ostrel/Home/PageInfo.h"
#include "Ostrel/UI/Controls.h"

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;

namespace {

class WholeApp : public ComposedApp {};

} // namespace

namespace {

// The title of the page the main view shows, once it shows `page`; empty until then.
QString shownTitle(QWidget& window, Page page)
{
    const auto views = all<MainView>(window);
    auto* host = views.isEmpty() ? nullptr : views.front()->pageHost();
    if (!host || host->page() != page || !host->isVisible() || views.front()->reloadQueued())
        return {};
    if (auto* frame = dynamic_cast<PageFrame*>(host->view()))
        return frame->titleLabel()->text();
    const auto frames = all<PageFrame>(*host);
    return frames.isEmpty() ? QString() : frames.front()->titleLabel()->text();
}

SidebarRow* sidebarEntry(QWidget& window, const QString& title)
{
    for (auto* row : all<SidebarRow>(window))
        if (row->isVisible() && row->text() == title)
            return row;
    return nullptr;
}

void saveShot(QWidget& window, const std::string& name)
{
    // Pending layouts and polish first: new rows have no size until they run.
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    const QString path = QStringLiteral(OSTREL_TEST_ARTIFACTS) + "/" + QString::fromStdString(name) + ".png";
    EXPECT_TRUE(window.grab().save(path)) << path.toStdString();
}

} // namespace

// Every page the main window has, reached from its sidebar entry as a person reaches it, in both
// themes; the screenshots stay in the build folder.
TEST_F(WholeApp, EveryPageOpensFromItsSidebarEntryInBothThemesOnAScreen)
{
    signIn();
    core::ClientDraft draft;
    draft.name = "build box";
    draft.protocolName = "ssh";
    draft.host = "127.0.0.1";
    save(draft);
    const auto pages = standardPages();
    for (const auto& [page, make] : pages) {
        const QString title = QString::fromUtf8(info(page).title.data(), qsizetype(info(page).title.size()));
        SCOPED_TRACE(title.toStdString());
        SidebarRow* entry = nullptr;
        const bool listed = waitFor([&] { return (entry = sidebarEntry(*windowed.window, title)) != nullptr; });
        if (page == Page::People && !app->people()) {
            // Listed only for an organisation's administrators.
            EXPECT_FALSE(listed);
            continue;
        }
        ASSERT_TRUE(listed);
        if (page == Page::Home)
            app->page.set(Page::Settings);   // Home is where the window starts
        QTest::mouseClick(entry, Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return app->page.get() == page; }));
        for (const char* theme : {"light", "dark"}) {
            ThemeController::apply(theme);
            EXPECT_TRUE(waitFor([&] { return !shownTitle(*windowed.window, page).isEmpty(); }));
            saveShot(*windowed.window, "page-" + std::string(info(page).id) + "-" + theme);
        }
    }
}

// Light and dark switched while the application runs, read back as pixels from the X server:
// the terminal body of an open tab and of a tab opened afterwards, the tab strip and the pages
// all take the new appearance (the terminal stayed dark in one run, the strip near-black in
// another; only a start with the theme given was right).

#include "ComposedApp.h"

#include "Ostrel/Home/MainView.h"
#include "Ostrel/Settings/SettingsFeature.h"

#include <QScreen>

namespace ostrel::app::test {
namespace {

class ThemeSwitch : public ComposedApp {
protected:
    // The colour most pixels of the widget's rectangle (inset by `margin`) have on screen.
    static QColor shownColour(QWidget& widget, int margin)
    {
        const QRect area = widget.rect().adjusted(margin, margin, -margin, -margin);
        const QPoint at = widget.mapToGlobal(area.topLeft());
        const QImage shot = widget.screen()->grabWindow(0, at.x(), at.y(), area.width(), area.height()).toImage();
        std::map<QRgb, int> counts;
        for (int y = 0; y < shot.height(); y += 2)
            for (int x = 0; x < shot.width(); x += 2)
                ++counts[shot.pixel(x, y) & 0xFFFFFF];
        const auto most = std::max_element(counts.begin(), counts.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        return most == counts.end() ? QColor() : QColor::fromRgb(most->first);
    }
    static terminal::TerminalView& viewOf(const std::shared_ptr<SessionTab>& tab)
    {
        return *dynamic_cast<TabTerminalView&>(tab->view()).widget();
    }
    // What the settings give a tab's terminal in `theme`.
    QColor terminalGround(const std::string& theme) const
    {
        return QColor::fromRgba(SettingsFeature::settings(app->arguments()).appearance(std::nullopt, theme).background)
            .toRgb();
    }
    static int distance(const QColor& a, const QColor& b)
    {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
    }
    bool shows(QWidget& widget, int margin, const QColor& expected)
    {
        QColor seen;
        const bool done = waitFor([&] { return distance(seen = shownColour(widget, margin), expected) < 12; });
        if (!done)
            ADD_FAILURE() << "shows " << seen.name().toStdString() << ", not " << expected.name().toStdString();
        return done;
    }
};

TEST_F(ThemeSwitch, TerminalsTabStripAndPagesFollowASwitchAtRunTimeOnAScreen)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    signIn();
    auto& settings = SettingsFeature::settings(app->arguments());
    settings.setTheme("dark");
    app->page.set(std::nullopt);
    windowed.model->newLocalTab(std::nullopt, AsAdministrator::No);
    const auto first = windowed.model->current();
    ASSERT_TRUE(first && settled(first));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(windowed.window));
    ASSERT_NE(terminalGround("light").name(), terminalGround("dark").name());
    // A tab in a window of its own kept the old look: the looks were applied to the window's tabs only.
    windowed.model->newLocalTab(std::nullopt, AsAdministrator::No);
    const auto apart = windowed.model->current();
    ASSERT_TRUE(apart && settled(apart));
    windowed.model->popOut(apart);
    ASSERT_TRUE(waitFor([&] { return viewOf(apart).isVisible() && viewOf(apart).window() != windowed.window; }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(viewOf(apart).window()));
    // Side by side, so what the screen shows of each is its own.
    windowed.window->setGeometry(0, 0, AppWindow::MinimumWidth, 700);
    viewOf(apart).window()->setGeometry(AppWindow::MinimumWidth, 0, 1280 - AppWindow::MinimumWidth, 700);
    auto* strip = all<TerminalArea>(*windowed.window).front()->tabBar();

    for (const std::string theme : {"light", "dark", "light"}) {
        SCOPED_TRACE(theme);
        settings.setTheme(theme);
        const Appearance appearance = theme == "light" ? Appearance::Light : Appearance::Dark;
        ASSERT_TRUE(waitFor([&] { return ThemeController::effective() == theme; }));
        // The terminal's lower rows hold nothing but its ground.
        EXPECT_TRUE(shows(viewOf(first), 40, terminalGround(theme)));
        EXPECT_TRUE(shows(viewOf(apart), 40, terminalGround(theme)));
        EXPECT_TRUE(shows(*strip, 2, Theme::color(ThemeRole::Panel, appearance)));

        windowed.model->newLocalTab(std::nullopt, AsAdministrator::No);
        const auto added = windowed.model->current();
        ASSERT_TRUE(added && settled(added));
        EXPECT_TRUE(shows(viewOf(added), 40, terminalGround(theme)));
        windowed.model->close(added);

        app->page.set(Page::Settings);
        QWidget* page = nullptr;
        ASSERT_TRUE(waitFor([&] { return (page = all<MainView>(*windowed.window).front()->pageHost()) && page->isVisible(); }));
        EXPECT_TRUE(shows(*page, 4, Theme::color(ThemeRole::Bg, appearance)));
        app->page.set(std::nullopt);
    }
}

} // namespace
} // namespace ostrel::app::test

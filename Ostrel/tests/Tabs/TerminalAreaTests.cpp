#include "Ostrel/tests/TabViewsFixture.h"

#include "Ostrel/UI/Theme.h"
#include "OstrelPlatform/MainQueue.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTest>

using namespace ostrel::app;
using namespace ostrel::app::test;

namespace {

QPushButton* buttonIn(QWidget* parent, const QString& text)
{
    if (!parent)
        return nullptr;
    for (auto* button : parent->findChildren<QPushButton*>())
        if (button->text() == text)
            return button;
    return nullptr;
}

const ostrel::sessions::LocalShellProfile Sh{"sh", "sh", "/bin/sh", {}};

std::string screenText(const ostrel::terminal::TerminalEmulator& emulator)
{
    return emulator.textBetween(0, 0, emulator.scrollbackCount() + emulator.rows() - 1, emulator.cols());
}

} // namespace

TEST(TerminalArea, EmptyStateOpensALocalShellAndOnlyForAnEmptyList)
{
    TabViewsFixture f({Sh});
    EXPECT_TRUE(f.area->emptyState()->isVisible());
    auto* open = buttonIn(f.area->emptyState(), "New local tab");
    ASSERT_TRUE(open);
    QTest::mouseClick(open, Qt::LeftButton);
    ASSERT_EQ(f.model->tabs->size(), 1u);
    EXPECT_EQ(f.model->current()->name, "sh");
    EXPECT_FALSE(f.model->current()->banner.get().has_value());
    TabViewsFixture::settle();
    EXPECT_FALSE(f.area->emptyState()->isVisible());

    // A listed tab that is not selected: only the background.
    f.model->setSelected(std::nullopt);
    TabViewsFixture::settle();
    EXPECT_FALSE(f.area->emptyState()->isVisible());
    EXPECT_FALSE(f.area->contentOf(f.model->tabs.get()[0]->id)->isEnabled());

    TabViewsFixture none;
    QTest::mouseClick(buttonIn(none.area->emptyState(), "New local tab"), Qt::LeftButton);
    EXPECT_TRUE(none.model->tabs->empty());
}

// Qt resizes only the page it shows; a tab behind must still follow the window, or its shell
// keeps the old grid until the person switches to it.
TEST(TerminalArea, TabsBehindAreResizedWithTheWindow)
{
    TabViewsFixture f;
    auto behind = f.added("behind");
    auto front = f.added("front");
    TabViewsFixture::settle();
    ASSERT_EQ(f.model->current(), front);
    const auto before = f.session(behind).size();

    f.area->resize(1400, 900);
    TabViewsFixture::settle();
    const QSize layer = f.area->layers()->size();
    EXPECT_EQ(TabViewsFixture::widget(front)->size(), layer);
    EXPECT_EQ(TabViewsFixture::widget(behind)->size(), layer);
    ASSERT_TRUE(waitFor([&] { return f.session(behind).size() != before; }));
    EXPECT_EQ(f.session(behind).size(), f.session(front).size());
    EXPECT_TRUE(f.area->contentOf(front->id)->isEnabled());
    EXPECT_FALSE(f.area->contentOf(behind->id)->isEnabled());
}

TEST(TerminalArea, SplitPanesSitSideBySideWithTheMarkerOnTheFocusedOne)
{
    TabViewsFixture f;
    auto tab = f.added("root");
    TabViewsFixture::settle();
    auto* content = f.area->contentOf(tab->id);
    ASSERT_EQ(content->panes().size(), 1u);
    EXPECT_EQ(content->splitter(), nullptr);
    EXPECT_FALSE(content->panes()[0]->focusMarker()->isVisible());
    auto* rootTerminal = TabViewsFixture::widget(tab);

    auto first = f.pane(tab, "first");
    auto second = f.pane(tab, "second");
    TabViewsFixture::settle();
    ASSERT_TRUE(content->splitter());
    ASSERT_EQ(content->panes().size(), 3u);
    EXPECT_EQ(TabViewsFixture::widget(tab), rootTerminal);   // moved, not rebuilt
    EXPECT_TRUE(rootTerminal->isVisible());
    for (auto* pane : content->panes())
        EXPECT_EQ(pane->minimumWidth(), 160);
    auto markers = [&] {
        std::vector<bool> out;
        for (auto* pane : content->panes())
            out.push_back(pane->focusMarker()->isVisible());
        return out;
    };
    EXPECT_EQ(markers(), (std::vector<bool>{true, false, false}));
    second->view().focusChanged(true);
    TabViewsFixture::settle();
    EXPECT_EQ(markers(), (std::vector<bool>{false, false, true}));

    // "Close" in a pane's strip closes that pane only.
    second->status.set(TabStatus{"Session ended.", false, false, true});
    TabViewsFixture::settle();
    QTest::mouseClick(buttonIn(content->panes()[2]->statusStrip(), "Close"), Qt::LeftButton);
    TabViewsFixture::settle();
    EXPECT_EQ(tab->splits.get(), std::vector{first});
    EXPECT_EQ(f.model->tabs->size(), 1u);
    EXPECT_EQ(f.area->contentOf(tab->id)->panes().size(), 2u);
}

TEST(TerminalArea, StatusStripFollowsItsFlags)
{
    struct Case {
        const char* name;
        TabStatus status;
        bool spinner;
        bool buttons;
        QColor colour;
    };
    const Case cases[] = {
        {"connecting", {"Connecting to box…", false, true, true}, true, false, Theme::text()},
        {"refused", {"Not allowed here.", true, false, false}, false, false, Theme::danger()},
        {"ended", {"The session ended.", false, false, true}, false, true, Theme::text()},
    };
    TabViewsFixture f;
    auto tab = f.added("box");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tab->status.set(c.status);
        TabViewsFixture::settle();
        auto* strip = f.area->contentOf(tab->id)->panes()[0]->statusStrip();
        ASSERT_TRUE(strip);
        auto* text = strip->findChild<QLabel*>("statusText");
        ASSERT_TRUE(text);
        EXPECT_EQ(text->text().toStdString(), c.status.text);
        EXPECT_TRUE(text->wordWrap());
        EXPECT_EQ(text->palette().color(QPalette::WindowText), c.colour);
        EXPECT_EQ(buttonIn(strip, "Reconnect") != nullptr, c.buttons);
        EXPECT_EQ(buttonIn(strip, "Close") != nullptr, c.buttons);
        EXPECT_EQ(strip->findChild<QWidget*>("spinner") != nullptr, c.spinner);
    }
    tab->status.set(std::nullopt);
    TabViewsFixture::settle();
    EXPECT_EQ(f.area->contentOf(tab->id)->panes()[0]->statusStrip(), nullptr);
}

TEST(TerminalArea, ReconnectRestartsThePaneAndFocusesTheActiveSplit)
{
    TabViewsFixture f;
    auto tab = f.added("root");
    auto right = f.pane(tab, "right");
    auto first = *f.sessions.at(tab.get());   // kept: the reconnect lets go of it
    // The window's activation focuses its first terminal; the person then clicks the right pane.
    f.area->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(f.area.get()));
    right->view().focus();
    ASSERT_TRUE(waitFor([&] { return tab->activeSplit.lock() == right; }));
    tab->status.set(TabStatus{"The connection was lost.", true, false, true});
    TabViewsFixture::settle();
    auto* strip = f.area->contentOf(tab->id)->panes()[0]->statusStrip();
    f.area->tabBar()->setFocus();   // the keyboard is elsewhere when the button is clicked
    ASSERT_NE(f.area->focusWidget(), TabViewsFixture::widget(right));
    QTest::mouseClick(buttonIn(strip, "Reconnect"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return &f.session(tab) != first.get() && !tab->connecting.get(); }));
    EXPECT_EQ(first->closeCalls(), 1);
    EXPECT_EQ(f.session(right).closeCalls(), 0);
    EXPECT_EQ(f.area->focusWidget(), TabViewsFixture::widget(right));
}

TEST(TerminalArea, FailureChipShowsTheCodeAndExplainsOrSaysWhyNot)
{
    TabViewsFixture f;
    auto tab = f.added("box");
    std::vector<std::pair<std::string, int64_t>> asked;
    tab->explainRequested = [&](const std::string& command, int64_t code) { asked.emplace_back(command, code); };
    for (const int64_t code : {int64_t{2}, int64_t{-3}}) {
        tab->failure.set(FailedCommand{"make", code});
        TabViewsFixture::settle();
        auto* chip = f.area->contentOf(tab->id)->panes()[0]->failureChip();
        ASSERT_TRUE(chip);
        EXPECT_EQ(chip->findChild<QLabel*>("exitCode")->text(), QStringLiteral("Exit code %1").arg(code));
    }
    // No assistant: the chip goes and the person is told.
    QTest::mouseClick(buttonIn(f.area->contentOf(tab->id)->panes()[0]->failureChip(), "Explain and fix"), Qt::LeftButton);
    EXPECT_FALSE(tab->failure.get().has_value());
    ASSERT_EQ(f.alerts.size(), 1u);
    EXPECT_EQ(f.alerts[0].informativeText, "The assistant isn't set up yet. Add a model under AI models in the sidebar.");
    EXPECT_TRUE(asked.empty());

    f.root->explainHook = true;
    tab->failure.set(FailedCommand{"make", 2});
    TabViewsFixture::settle();
    QTest::mouseClick(buttonIn(f.area->contentOf(tab->id)->panes()[0]->failureChip(), "Explain and fix"), Qt::LeftButton);
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, int64_t>>{{"make", 2}}));
    EXPECT_EQ(f.alerts.size(), 1u);

    tab->failure.set(FailedCommand{"make", 1});
    TabViewsFixture::settle();
    auto* chip = f.area->contentOf(tab->id)->panes()[0]->failureChip();
    QPushButton* dismiss = nullptr;
    for (auto* button : chip->findChildren<QPushButton*>())
        if (button->accessibleName() == "Dismiss")
            dismiss = button;
    ASSERT_TRUE(dismiss);
    QTest::mouseClick(dismiss, Qt::LeftButton);
    EXPECT_FALSE(tab->failure.get().has_value());
}

TEST(TerminalArea, PanelButtonsOpenSwitchAndCloseTheOnePanel)
{
    TabViewsFixture f;
    auto tab = f.added("box", "ssh");
    f.pane(tab, "other");
    TabViewsFixture::settle();
    auto buttons = f.area->tabBar()->panelButtons();
    ASSERT_EQ(buttons.size(), 2u);
    QTest::mouseClick(buttons[0], Qt::LeftButton);
    EXPECT_EQ(tab->panel.get(), SidePanel::Files);
    TabViewsFixture::settle();
    auto* content = f.area->contentOf(tab->id);
    ASSERT_TRUE(content->panel());
    EXPECT_EQ(content->panel()->objectName(), "filesPanel");
    EXPECT_EQ(content->panel()->width(), 380);
    EXPECT_GE(content->panel()->x(), content->splitter()->geometry().right());
    QTest::mouseClick(buttons[1], Qt::LeftButton);
    EXPECT_EQ(tab->panel.get(), SidePanel::Chat);
    TabViewsFixture::settle();
    EXPECT_EQ(content->panel()->objectName(), "chatPanel");
    QTest::mouseClick(buttons[1], Qt::LeftButton);
    EXPECT_FALSE(tab->panel.get().has_value());
    TabViewsFixture::settle();
    EXPECT_EQ(content->panel(), nullptr);
}

TEST(TerminalArea, BannerShowsWhileSet)
{
    TabViewsFixture f;
    auto tab = f.added("box");
    TabViewsFixture::settle();
    auto* pane = f.area->contentOf(tab->id)->panes()[0];
    EXPECT_FALSE(pane->banner()->isVisible());
    tab->banner.set(std::string(TabsModel::administratorBanner));
    TabViewsFixture::settle();
    EXPECT_TRUE(pane->banner()->isVisible());
    EXPECT_EQ(pane->banner()->text().toStdString(), TabsModel::administratorBanner);
}

TEST(TerminalArea, PopOutWindowHostsTheSameTerminalAndItsCloseEndsTheTab)
{
    TabViewsFixture f;
    auto main = std::make_unique<QWidget>();
    auto windows = std::make_shared<TabWindowsQt>(main.get(), TabViews{f.model, f.root, {}});
    f.model->windows = windows;
    auto tab = f.added("out");
    auto* terminal = TabViewsFixture::widget(tab);
    f.model->popOut(tab);
    TabViewsFixture::settle();
    EXPECT_TRUE(f.model->tabs->empty());
    ASSERT_EQ(TabViewsFixture::widget(tab), terminal);
    auto* window = terminal->window();
    EXPECT_EQ(window->windowTitle(), "out · Ostrel");
    EXPECT_TRUE(window->isVisible());

    f.model->setBroadcasting(true);
    EXPECT_EQ(main->windowTitle(), "Ostrel (broadcasting)");
    EXPECT_EQ(window->windowTitle(), "out · Ostrel");
    f.model->setBroadcasting(false);
    EXPECT_EQ(main->windowTitle(), "Ostrel");

    window->close();
    EXPECT_EQ(f.session(tab).closeCalls(), 1);
    EXPECT_TRUE(f.model->separateTabs().empty());
    TabViewsFixture::settle();
    ostrel::platform::MainQueue::drain();
    TabViewsFixture::settle();
}

// A picture of a split tab with a running shell, for a person to look at.
TEST(TerminalArea, SplitShellOnAScreen)
{
    qtApp();
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    TabViewsFixture f({Sh});
    f.area->move(20, 20);
    f.area->resize(1100, 640);
    f.model->newLocalTab(std::nullopt, AsAdministrator::No);
    auto tab = f.model->current();
    ASSERT_TRUE(tab);
    ASSERT_TRUE(waitFor([&] { return tab->session() && !tab->connecting.get(); }));
    f.model->split(tab);
    auto pane = tab->splits.get().at(0);
    ASSERT_TRUE(waitFor([&] { return pane->session() && !pane->connecting.get(); }));
    tab->insertText("echo left-$((6*7))\r");
    pane->insertText("echo right-$((7*6))\r");
    ASSERT_TRUE(waitFor([&] {
        return screenText(*tab->emulator).find("left-42") != std::string::npos &&
               screenText(*pane->emulator).find("right-42") != std::string::npos;
    }));
    pane->failure.set(FailedCommand{"false", 1});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.area.get()));
    TabViewsFixture::settle();
    const QImage shot = f.area->screen()->grabWindow(0, f.area->x(), f.area->y(), f.area->width(), f.area->height()).toImage();
    const QString folder = QStringLiteral(OSTREL_TEST_ARTIFACTS);
    QDir().mkpath(folder);
    EXPECT_TRUE(shot.save(folder + "/screen-split-tab.png"));
}

#include "Ostrel/tests/TabViewsFixture.h"

#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace ostrel::app;
using namespace ostrel::app::test;

namespace {

const ostrel::sessions::LocalShellProfile Sh{"sh", "sh", "/bin/sh", {}};
const ostrel::sessions::LocalShellProfile Bash{"bash", "bash", "/bin/bash", {}};

QStringList titles(QMenu* menu)
{
    QStringList out;
    for (auto* action : menu->actions())
        out << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return out;
}

QAction* entry(QMenu* menu, const QString& text)
{
    for (auto* action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// Delivers a drop of `mime` onto the chip, as a drag from elsewhere would; true when accepted.
bool drop(TabChip* chip, QMimeData* mime)
{
    QDragEnterEvent enter(chip->rect().center(), Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(chip, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent event(QPointF(chip->rect().center()), Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(chip, &event);
    return event.isAccepted();
}

std::vector<std::string> names(const TabsModel& model)
{
    std::vector<std::string> out;
    for (const auto& tab : model.tabs.get())
        out.push_back(tab->name);
    return out;
}

} // namespace

TEST(TabBar, WithoutTabsOnlyTheSidebarAndPlusButtons)
{
    TabViewsFixture f;
    auto* bar = f.area->tabBar();
    EXPECT_TRUE(bar->chips().empty());
    EXPECT_TRUE(bar->panelButtons().empty());
    EXPECT_FALSE(bar->broadcastBadge()->isVisible());
    EXPECT_EQ(bar->height(), 38);
    f.model->setBroadcasting(true);
    EXPECT_TRUE(bar->broadcastBadge()->isVisible());
    QTest::mouseClick(static_cast<QPushButton*>(bar->broadcastBadge()), Qt::LeftButton);
    EXPECT_FALSE(f.model->broadcasting().get());

    QTest::mouseClick(static_cast<QPushButton*>(bar->sidebarButton()), Qt::LeftButton);
    EXPECT_FALSE(f.model->sidebarShown.get());
}

TEST(TabBar, ChipsSelectCloseAndShowTheirMarks)
{
    TabViewsFixture f;
    auto a = f.added("a");
    auto b = f.added("b");
    TabViewsFixture::settle();
    auto chips = f.area->tabBar()->chips();
    ASSERT_EQ(chips.size(), 2u);

    // The new-output mark never shows on the selected chip; selecting clears it.
    a->activity.set(true);
    b->activity.set(true);
    EXPECT_TRUE(chips[0]->marks().contains("activity"));
    EXPECT_FALSE(chips[1]->marks().contains("activity"));
    QTest::mouseClick(chips[0], Qt::LeftButton, {}, QPoint(12, 14));
    EXPECT_EQ(f.model->current(), a);
    EXPECT_FALSE(a->activity.get());

    a->customTitle.set("Build box");
    EXPECT_EQ(chips[0]->shownTitle(), "Build box");
    EXPECT_EQ(chips[0]->accessibleName(), "Build box tab");
    a->customTitle.set(std::nullopt);
    EXPECT_EQ(chips[0]->shownTitle(), QString::fromStdString(a->title.get()));

    // A pane that records marks its tab.
    auto right = f.pane(b, "right");
    TabViewsFixture::settle();
    chips = f.area->tabBar()->chips();
    EXPECT_TRUE(chips[1]->marks().contains("split"));
    EXPECT_FALSE(chips[1]->marks().contains("recording"));
    right->isRecording.set(true);
    EXPECT_TRUE(chips[1]->marks().contains("recording"));

    // The close button of an unselected chip is drawn only under the pointer, yet takes the click.
    EXPECT_FALSE(chips[1]->hovered());
    QTest::mouseClick(chips[1], Qt::LeftButton, {}, chips[1]->closeRect().center());
    EXPECT_EQ(names(*f.model), std::vector<std::string>{"a"});
    TabViewsFixture::settle();

    // A middle click closes the chip under the pointer.
    chips = f.area->tabBar()->chips();
    ASSERT_EQ(chips.size(), 1u);
    QTest::mouseClick(chips[0], Qt::MiddleButton, {}, QPoint(20, 14));
    EXPECT_TRUE(f.model->tabs->empty());
    TabViewsFixture::settle();
    EXPECT_TRUE(f.area->tabBar()->chips().empty());
}

TEST(TabBar, DroppingAChipReordersAndRefusesWhatIsNoTab)
{
    TabViewsFixture f;
    std::vector<std::shared_ptr<SessionTab>> tabs;
    for (const auto* name : {"1", "2", "3"})
        tabs.push_back(f.added(name));
    TabViewsFixture::settle();
    auto chipOf = [&](size_t at) { return f.area->tabBar()->chips().at(at); };
    auto payload = [](const std::shared_ptr<SessionTab>& tab) {
        auto* mime = new QMimeData;
        mime->setText(QString::fromStdString(ostrel::data::Guid(tab->id).description()));
        return mime;
    };

    std::unique_ptr<QMimeData> self(payload(tabs[1]));
    EXPECT_TRUE(drop(chipOf(1), self.get()));
    EXPECT_EQ(names(*f.model), (std::vector<std::string>{"1", "2", "3"}));

    std::unique_ptr<QMimeData> first(payload(tabs[0]));
    EXPECT_TRUE(drop(chipOf(2), first.get()));
    EXPECT_EQ(names(*f.model), (std::vector<std::string>{"2", "3", "1"}));
    TabViewsFixture::settle();

    std::unique_ptr<QMimeData> last(payload(tabs[0]));
    EXPECT_TRUE(drop(chipOf(0), last.get()));
    EXPECT_EQ(names(*f.model), (std::vector<std::string>{"1", "2", "3"}));
    TabViewsFixture::settle();

    QMimeData text;
    text.setText("not a tab");
    EXPECT_FALSE(drop(chipOf(0), &text));
    QMimeData nothing;
    EXPECT_FALSE(drop(chipOf(0), &nothing));
    QMimeData stranger;
    stranger.setText(QString::fromStdString(ostrel::data::Guid::random().description()));
    drop(chipOf(0), &stranger);
    EXPECT_EQ(names(*f.model), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(TabBar, TabMenuOffersWhatTheTabAllows)
{
    TabViewsFixture f({Sh, Bash});
    auto local = f.added("bash");
    auto ssh = f.added("server", "ssh");
    auto serial = f.added("line", "serial");
    f.root->actions = {{"Appearance…", [] {}}};

    std::unique_ptr<QMenu> localMenu(buildTabMenu(local, {f.model, f.root, {}}, nullptr));
    EXPECT_EQ(titles(localMenu.get()),
              (QStringList{"Reconnect", "Duplicate tab", "Rename…", "Appearance…", "Open as administrator…", "-",
                           "Split right", "Move to its own window", "Broadcast typing to all tabs", "Record session",
                           "Log to file", "-", "Close"}));
    std::unique_ptr<QMenu> sshMenu(buildTabMenu(ssh, {f.model, f.root, {}}, nullptr));
    EXPECT_FALSE(entry(sshMenu.get(), "Open as administrator…"));
    ASSERT_TRUE(entry(sshMenu.get(), "Files panel"));
    std::unique_ptr<QMenu> serialMenu(buildTabMenu(serial, {f.model, f.root, {}}, nullptr));
    EXPECT_FALSE(entry(serialMenu.get(), "Open as administrator…"));
    EXPECT_FALSE(entry(serialMenu.get(), "Files panel"));

    // The files entry switches from the assistant panel to files.
    ssh->panel.set(SidePanel::Chat);
    entry(sshMenu.get(), "Files panel")->trigger();
    EXPECT_EQ(ssh->panel.get(), SidePanel::Files);
    std::unique_ptr<QMenu> again(buildTabMenu(ssh, {f.model, f.root, {}}, nullptr));
    EXPECT_TRUE(entry(again.get(), "Hide files panel"));

    // The administrator entry takes the shell of the tab's name, run by sudo.
    entry(localMenu.get(), "Open as administrator…")->trigger();
    EXPECT_EQ(f.model->current()->name, "bash (administrator)");
    ASSERT_TRUE(waitFor([&] { return !f.launched.empty(); }));
    EXPECT_EQ(f.launched.back().executable, "/usr/bin/sudo");
    EXPECT_EQ(f.launched.back().arguments, std::vector<std::string>{"-s"});
    EXPECT_EQ(f.launched.back().environment.at("SHELL"), "/bin/bash");

    // The recording label follows the focused pane.
    auto right = f.pane(local, "right");
    local->activeSplit = right;
    right->isRecording.set(true);
    std::unique_ptr<QMenu> split(buildTabMenu(local, {f.model, f.root, {}}, nullptr));
    EXPECT_TRUE(entry(split.get(), "Stop recording the session"));

    entry(split.get(), "Close")->trigger();
    EXPECT_EQ(std::count(f.model->tabs->begin(), f.model->tabs->end(), local), 0);
}

TEST(TabBar, NewTabMenuListsShellsAdministratorShellsAndLocalClients)
{
    TabViewsFixture f({Sh, Bash});
    QMenu menu;
    fillNewTabMenu(&menu, {f.model, f.root, {}});
    EXPECT_EQ(titles(&menu), (QStringList{"sh", "bash", "-", "sh (administrator)", "bash (administrator)", "-",
                                          "New client…"}));
    entry(&menu, "New client…")->trigger();
    EXPECT_EQ(f.root->newClients, 0);   // no vault open

    ostrel::data::ClientRow local;
    local.name = "dev box";
    local.protocol = "local";
    ostrel::data::ClientRow ssh;
    ssh.name = "server";
    ssh.protocol = "ssh";
    f.root->clients = {ssh, local};
    f.root->vault = true;
    fillNewTabMenu(&menu, {f.model, f.root, {}});
    EXPECT_EQ(titles(&menu), (QStringList{"sh", "bash", "-", "sh (administrator)", "bash (administrator)", "-",
                                          "dev box", "-", "New client…"}));
    entry(&menu, "dev box")->trigger();   // no launcher: nothing opens
    EXPECT_TRUE(f.model->tabs->empty());
    entry(&menu, "New client…")->trigger();
    EXPECT_EQ(f.root->newClients, 1);

    entry(&menu, "bash")->trigger();
    ASSERT_EQ(f.model->tabs->size(), 1u);
    EXPECT_EQ(f.model->current()->name, "bash");
    EXPECT_EQ(f.model->current()->shellKind, "bash");

    // A plain click on "+" opens the first shell.
    QTest::mouseClick(f.area->tabBar()->newTabButton(), Qt::LeftButton);
    ASSERT_EQ(f.model->tabs->size(), 2u);
    EXPECT_EQ(f.model->current()->name, "sh");
}

TEST(TabBar, SerialChipsCarryTheLineTip)
{
    TabViewsFixture f;
    auto serial = f.added("line", "serial");
    auto ssh = f.added("server", "ssh");
    auto local = f.added("sh");
    TabViewsFixture::settle();
    auto chips = f.area->tabBar()->chips();
    ASSERT_EQ(chips.size(), 3u);
    EXPECT_FALSE(chips[0]->toolTip().isEmpty());
    EXPECT_EQ(chips[0]->toolTip(), serialTabTip(*serial));
    EXPECT_TRUE(chips[1]->toolTip().isEmpty());
    EXPECT_TRUE(chips[2]->toolTip().isEmpty());
}

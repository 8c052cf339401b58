#include "Ostrel/Files/FilesPanelView.h"

#include "Ostrel/UI/ViewText.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/Files/FileListView.h"
#include "Ostrel/Files/FilesService.h"
#include "Ostrel/Files/IconButton.h"
#include "Ostrel/Tabs/SessionTab.h"
#include "Ostrel/UI/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

constexpr const char* followingHelp = "Following the terminal's folder (click to stop)";
constexpr const char* followHelp = "Follow the terminal's folder";

// Fills itself with a theme role each time it paints, so an appearance change reaches it.
class Backdrop : public QWidget {
public:
    Backdrop(ThemeRole role, QWidget* parent) : QWidget(parent), m_role(role) {}
    void setRole(ThemeRole role)
    {
        m_role = role;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Theme::color(m_role)); }

private:
    ThemeRole m_role;
};

} // namespace

FilesPanelBody::FilesPanelBody(std::shared_ptr<FilesPanelModel> model, QWidget* parent)
    : QWidget(parent), m_model(std::move(model))
{
    auto* backdrop = new Backdrop(m_model->wide ? ThemeRole::Bg : ThemeRole::Panel, this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(backdrop);
    auto* stack = new QVBoxLayout(backdrop);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    m_tools = new QWidget();
    auto* row = new QHBoxLayout(m_tools);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    const std::weak_ptr<FilesPanelModel> weak = m_model;
    const auto act = [weak](auto run) {
        return [weak, run] {
            if (auto self = weak.lock())
                run(*self);
        };
    };
    const auto add = [&](const char* icon, const char* help, std::optional<ThemeColor> tint,
                         std::function<void()> action) {
        auto* button = new IconButton(icon, help, std::move(tint), std::move(action), m_tools);
        button->setObjectName(help);
        row->addWidget(button);
    };
    add("folder.badge.plus", "New folder", std::nullopt, act([](FilesPanelModel& self) { self.list->newFolder(); }));
    add("square.and.arrow.up", "Upload files", std::nullopt, act([](FilesPanelModel& self) { self.chooseUpload(); }));
    add("square.and.arrow.down", "Download selected", std::nullopt,
        act([](FilesPanelModel& self) { self.download(self.list->selection()); }));
    add("location", followHelp, std::nullopt, act([](FilesPanelModel& self) { self.follow.set(!self.follow.get()); }));
    add("terminal", "Go to this folder in the terminal", std::nullopt,
        act([](FilesPanelModel& self) { self.openInTerminal(self.list->current.get()); }));
    row->addStretch(1);
    add("xmark.circle", "Stop copying", ThemeColor(ThemeRole::Danger),
        act([](FilesPanelModel& self) { self.stopCopying(); }));
    add("arrow.triangle.2.circlepath", "Try connecting again", std::nullopt,
        act([](FilesPanelModel& self) { self.retry(); }));
    add("xmark", "Close file panel", std::nullopt, act([](FilesPanelModel& self) {
            if (self.closeRequested)
                self.closeRequested();
        }));

    m_list = new FileListView(m_model->list, m_tools, backdrop);
    stack->addWidget(m_list, 1);

    const auto changed = [this] { refresh(); };
    m_watch.on(m_model->busy, changed);
    m_watch.on(m_model->follow, changed);
    m_watch.on(m_model->list->fs, changed);
    m_watch.on(m_model->list->status, changed);
    m_watch.on(m_model->list->statusIsError, changed);
    m_watch.on(m_model->list->current, changed);
    refresh();
}

IconButton* FilesPanelBody::tool(const std::string& help) const
{
    if (help == followingHelp)
        return m_tools->findChild<IconButton*>(followHelp);
    return m_tools->findChild<IconButton*>(views::q(help));
}

std::vector<std::string> FilesPanelBody::shownTools() const
{
    std::vector<std::string> out;
    for (auto* button : m_tools->findChildren<IconButton*>())
        if (!button->isHidden())
            out.push_back(button->toolTip().toStdString());
    return out;
}

void FilesPanelBody::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A side panel that is never shown never connects.
    if (!m_shown)
        m_model->start();
    m_shown = true;
}

void FilesPanelBody::refresh()
{
    const auto& model = *m_model;
    const bool open = model.list->fs.get() != nullptr;
    const bool withTab = model.hasTab();
    const auto set = [this](const char* name, bool shown, bool enabled) {
        auto* button = m_tools->findChild<IconButton*>(name);
        button->setVisible(shown);
        button->setEnabled(enabled);
    };
    set("New folder", true, open && model.list->canManage());
    set("Upload files", true, open && !model.isLocal());
    set("Download selected", true, open && !model.isLocal());
    set(followHelp, withTab, true);
    set("Go to this folder in the terminal", withTab, open);
    set("Stop copying", model.busy.get(), true);
    set("Try connecting again", !open && model.list->statusIsError.get(), true);
    set("Close file panel", !model.wide, true);
    auto* location = m_tools->findChild<IconButton*>(followHelp);
    location->setHelp(model.follow.get() ? followingHelp : followHelp);
    location->setTint(model.follow.get() ? std::optional<ThemeColor>(ThemeRole::Accent) : std::nullopt);
}

FilesPanelView::FilesPanelView(std::shared_ptr<SessionTab> tab, std::shared_ptr<AppState> app, QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    const auto service = app ? app->files() : nullptr;
    if (!service) {
        auto* backdrop = new Backdrop(ThemeRole::Panel, this);
        auto* inner = new QVBoxLayout(backdrop);
        auto* hint = new QLabel(signInHint, backdrop);
        hint->setAlignment(Qt::AlignCenter);
        Theme::textColour(hint, ThemeRole::Muted);
        inner->addWidget(hint);
        layout->addWidget(backdrop);
        return;
    }
    m_body = new FilesPanelBody(service->panel(tab), this);
    layout->addWidget(m_body);
}

} // namespace ostrel::app

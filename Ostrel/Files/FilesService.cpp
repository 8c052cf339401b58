#include "Ostrel/Files/FilesService.h"

#include "Ostrel/UI/Desktop.h"
#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/ViewText.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/Files/EditorWindow.h"
#include "Ostrel/Files/FilesPanelView.h"
#include "Ostrel/Tabs/SessionTab.h"

#include <QCloseEvent>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QGuiApplication>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel::app {

FilesWindow::FilesWindow(std::shared_ptr<FilesPanelModel> model) : QWidget(nullptr), m_model(std::move(model))
{
    setWindowTitle(views::outsideTitle(m_model->label() + " files"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new FilesPanelBody(m_model, this));
    resize(760, 560);
    if (auto* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void FilesWindow::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    if (auto closing = std::move(willClose)) {
        willClose = nullptr;
        closing();
    }
    deleteLater();
}

FilesService::FilesService(const std::shared_ptr<AppState>& app) : m_app(app) {}

FilesService::~FilesService()
{
    // Editors stay: only sign-out, which asks about unsaved ones first, closes them.
    for (const auto& [id, model] : m_panels)
        model->shutDown();
    for (const auto& [id, model] : m_windowModels)
        model->shutDown();
    for (const auto& [id, window] : m_windows)
        if (window) {
            window->willClose = nullptr;
            window->close();
        }
}

void FilesService::host(FilesPanelModel& model)
{
    model.openEditor = [](EditorOpening opening) {
        auto editor = std::make_shared<EditorWindowController>(
            std::move(opening.title), std::move(opening.text), std::move(opening.fs), std::move(opening.path),
            std::move(opening.baseline), std::move(opening.readOnlyNote), std::move(opening.saved));
        EditorWindowController::open().push_back(editor);
        editor->present();
    };
    model.reveal = revealInFileManager;
}

std::shared_ptr<FilesPanelModel> FilesService::panel(const std::shared_ptr<SessionTab>& tab)
{
    for (auto it = m_panels.begin(); it != m_panels.end();) {
        if (!it->second->wide && !it->second->hasTab()) {
            it->second->shutDown();
            it = m_panels.erase(it);
        } else {
            ++it;
        }
    }
    if (const auto found = m_panels.find(tab->id); found != m_panels.end())
        return found->second;
    auto model = FilesPanelModel::create(m_app.lock(), tab->client, tab, false);
    host(*model);
    model->closeRequested = [weak = std::weak_ptr<SessionTab>(tab)] {
        if (auto shown = weak.lock())
            shown->panel.set(std::nullopt);
    };
    m_panels.emplace(tab->id, model);
    return model;
}

void FilesService::openWindow(const data::ClientRow& client)
{
    if (auto found = m_windows.find(client.id); found != m_windows.end() && found->second) {
        found->second->show();
        found->second->raise();
        found->second->activateWindow();
        return;
    }
    auto model = FilesPanelModel::create(m_app.lock(), client, nullptr, true);
    host(*model);
    auto* window = new FilesWindow(model);
    window->willClose = [weak = weak_from_this(), model, id = client.id] {
        model->shutDown();
        if (auto self = weak.lock()) {
            self->m_windows.erase(id);
            self->m_windowModels.erase(id);
        }
    };
    m_windows[client.id] = window;
    m_windowModels[client.id] = model;
    window->show();
    window->raise();
    window->activateWindow();
}

FilesWindow* FilesService::window(const data::Guid& client) const
{
    const auto found = m_windows.find(client);
    return found == m_windows.end() ? nullptr : found->second.data();
}

std::vector<std::string> FilesService::copiesInProgress() const
{
    std::vector<std::string> out;
    const auto add = [&out](const FilesPanelModel& model) {
        if (model.busy.get())
            out.push_back("Files: " + model.label());
    };
    for (const auto& [id, model] : m_panels)
        add(*model);
    for (const auto& [id, model] : m_windowModels)
        add(*model);
    std::sort(out.begin(), out.end());
    return out;
}

void FilesService::closeAll()
{
    for (const auto& [id, model] : m_panels)
        model->shutDown();
    m_panels.clear();
    const auto windows = std::move(m_windows);
    m_windows.clear();
    for (const auto& [id, window] : windows)
        if (window)
            window->close();
    m_windowModels.clear();
    EditorWindowController::closeAll();
    DragFolders::removeAll();
}

void revealInFileManager(const std::string& path)
{
    const QUrl file = QUrl::fromLocalFile(views::q(path));
    const std::string folder = file.adjusted(QUrl::RemoveFilename | QUrl::StripTrailingSlash).toString().toStdString();
    auto call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                               "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{file.toString()} << QString();
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        Desktop::openLocalPage(folder);
        return;
    }
    // Whoever owns the name answers: never waited for on the main thread. Without an answer in
    // time, the folder opens instead.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 3000), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [folder](QDBusPendingCallWatcher* done) {
        if (done->isError())
            Desktop::openLocalPage(folder);
        done->deleteLater();
    });
}

} // namespace ostrel::app

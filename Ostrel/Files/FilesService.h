#pragma once
// The files feature's service, installed in the root state for one signed-in period: the side panel
// model of every tab that showed its file panel, and one files window per saved client, with
// the copies they run (named by the quit question) and closing them all at sign-out.
// Main thread only.

#include "Ostrel/Files/FilesPanelModel.h"

#include "OstrelData/ClientRows.h"
#include "OstrelData/Guid.h"

#include <QPointer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::app {

class AppState;
class SessionTab;

// A client's files window: the panel on its own, top-level.
class FilesWindow : public QWidget {
public:
    explicit FilesWindow(std::shared_ptr<FilesPanelModel> model);
    const std::shared_ptr<FilesPanelModel>& model() const { return m_model; }
    std::function<void()> willClose;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::shared_ptr<FilesPanelModel> m_model;
};

class FilesService : public std::enable_shared_from_this<FilesService> {
public:
    explicit FilesService(const std::shared_ptr<AppState>& app);
    ~FilesService();
    FilesService(const FilesService&) = delete;
    FilesService& operator=(const FilesService&) = delete;

    // The tab's side panel model, made on first use; forgets (and shuts down) those of closed tabs.
    std::shared_ptr<FilesPanelModel> panel(const std::shared_ptr<SessionTab>& tab);
    // Brings the client's files window to the front, making it when there is none.
    void openWindow(const data::ClientRow& client);
    // "Files: <name>" for each panel or window copying, in order.
    std::vector<std::string> copiesInProgress() const;
    // Shuts every panel down and closes every files window and editor window.
    void closeAll();

    FilesWindow* window(const data::Guid& client) const;
    size_t panelCount() const { return m_panels.size(); }
    size_t windowCount() const { return m_windows.size(); }

    // Gives a model the window toolkit's half: its editor windows and revealing a local file.
    static void host(FilesPanelModel& model);

private:
    std::weak_ptr<AppState> m_app;
    std::map<std::array<uint8_t, 16>, std::shared_ptr<FilesPanelModel>> m_panels;
    std::map<data::Guid, QPointer<FilesWindow>> m_windows;
    std::map<data::Guid, std::shared_ptr<FilesPanelModel>> m_windowModels;
};

// Shows a local file in the desktop's file manager, or opens its folder when none answers within
// 3 s; never waits on the main thread for the answer. Main thread.
void revealInFileManager(const std::string& path);

} // namespace ostrel::app

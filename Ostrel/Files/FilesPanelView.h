#pragma once
// The file panel on screen: `FilesPanelBody` is the file list of a panel model with the
// panel's tool buttons in its top bar (a tab's side panel, or a whole files window);
// `FilesPanelView` is a tab's side panel, which shows the body of the tab's model, or a hint
// while nobody is signed in. The buttons are rebuilt whenever the model or its list changes.
// Main thread.

#include "Ostrel/Files/FilesPanelModel.h"
#include "Ostrel/UI/Observations.h"

#include <QWidget>

#include <memory>
#include <vector>

namespace ostrel::app {

class AppState;
class FileListView;
class IconButton;
class SessionTab;

class FilesPanelBody : public QWidget {
public:
    explicit FilesPanelBody(std::shared_ptr<FilesPanelModel> model, QWidget* parent = nullptr);

    const std::shared_ptr<FilesPanelModel>& model() const { return m_model; }
    FileListView* list() const { return m_list; }
    // The tool button with that help text, shown or not; null when there is none.
    IconButton* tool(const std::string& help) const;
    // The help texts of the shown tool buttons, in order.
    std::vector<std::string> shownTools() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    std::shared_ptr<FilesPanelModel> m_model;
    FileListView* m_list = nullptr;
    QWidget* m_tools = nullptr;
    Observations m_watch;
    bool m_shown = false;
};

class FilesPanelView : public QWidget {
public:
    FilesPanelView(std::shared_ptr<SessionTab> tab, std::shared_ptr<AppState> app, QWidget* parent = nullptr);
    // Null before sign-in.
    FilesPanelBody* body() const { return m_body; }

    static constexpr const char* signInHint = "Sign in to browse files.";

private:
    FilesPanelBody* m_body = nullptr;
};

} // namespace ostrel::app

#pragma once
// The two sheets around the appearance editor. The tab sheet restyles one open tab live while
// the person edits and, on Done, keeps the look for that tab, for every tab of its saved client
// or as the app-wide default; Cancel (and closing the sheet any other way) puts back what the
// tab showed before. The client sheet edits one saved client's look and applies it to the
// client's open tabs on Save. Both resolve what they leave at Default against the app-wide
// default look. Main thread.

#include "OstrelAppCore/Settings/TerminalLook.h"
#include "OstrelData/ClientRows.h"
#include "OstrelTerminal/TerminalAppearance.h"

#include <QWidget>

#include <memory>
#include <optional>

class QCheckBox;

namespace ostrel::app {

class AppState;
class AppearanceEditor;
class AppearanceEditorModel;
class SheetContent;
class StyledButton;
class TabItem;

class TabAppearanceDialog : public QWidget {
public:
    TabAppearanceDialog(const std::shared_ptr<AppState>& app, std::shared_ptr<TabItem> tab, QWidget* parent = nullptr);
    ~TabAppearanceDialog() override;

    // The sheet for the tab action: nothing when the tab is no longer open.
    static std::shared_ptr<SheetContent> sheet(AppState& app, TabItem& tab);

    void done();
    void cancel();
    void reset();

    const std::shared_ptr<AppearanceEditorModel>& model() const { return m_model; }
    AppearanceEditor* editor() const { return m_editor; }
    QCheckBox* rememberBox() const { return m_remember; }
    QCheckBox* everywhereBox() const { return m_everywhere; }
    StyledButton* resetButton() const { return m_reset; }
    StyledButton* cancelButton() const { return m_cancel; }
    StyledButton* doneButton() const { return m_done; }

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void close();
    void restore();

    std::weak_ptr<AppState> m_app;
    std::shared_ptr<TabItem> m_tab;
    std::shared_ptr<AppearanceEditorModel> m_model;
    terminal::TerminalAppearance m_before;
    bool m_saved = false;
    bool m_finished = false;
    AppearanceEditor* m_editor = nullptr;
    QCheckBox* m_remember = nullptr;
    QCheckBox* m_everywhere = nullptr;
    StyledButton* m_reset = nullptr;
    StyledButton* m_cancel = nullptr;
    StyledButton* m_done = nullptr;
};

class ClientAppearanceDialog : public QWidget {
public:
    ClientAppearanceDialog(const std::shared_ptr<AppState>& app, data::ClientRow client, QWidget* parent = nullptr);

    static std::shared_ptr<SheetContent> sheet(AppState& app, const data::ClientRow& client);

    void save();
    void cancel();
    void reset();

    const std::shared_ptr<AppearanceEditorModel>& model() const { return m_model; }
    AppearanceEditor* editor() const { return m_editor; }
    StyledButton* resetButton() const { return m_reset; }
    StyledButton* cancelButton() const { return m_cancel; }
    StyledButton* saveButton() const { return m_save; }

private:
    std::weak_ptr<AppState> m_app;
    data::ClientRow m_client;
    std::shared_ptr<AppearanceEditorModel> m_model;
    AppearanceEditor* m_editor = nullptr;
    StyledButton* m_reset = nullptr;
    StyledButton* m_cancel = nullptr;
    StyledButton* m_save = nullptr;
};

} // namespace ostrel::app

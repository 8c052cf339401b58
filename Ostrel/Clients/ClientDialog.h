#pragma once
// The sheet that creates, duplicates and edits a saved client. It keeps nothing of its own:
// every row shows and writes a field of the ClientDialogModel, and which rows show follows the
// protocol and the sign-in method. Its three outcomes go to the presenter's callbacks: save
// with the model's draft, cancel, and the client's appearance (an edited client only).
// Exactly 560 wide; Escape cancels (asking first over edits) and Return saves, each once the
// focused control left the key. Main thread.

#include "OstrelAppCore/Workspace/EditRecords.h"
#include "OstrelData/ClientRows.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QScrollArea;

namespace ostrel::app {

template <class T> class Published;
class ClientDialogModel;
class ClientElevationSection;
class Choice;
class Labeled;
class PlainField;
class SecretField;
class SerialPresetRow;
class StyledButton;
class TextButton;
class ThemedLabel;

class ClientDialog : public QWidget {
public:
    struct Actions {
        std::function<void(const core::ClientDraft&)> save;
        std::function<void()> cancel;
        std::function<void(const data::ClientRow&)> appearance;
    };
    ClientDialog(std::shared_ptr<ClientDialogModel> model, Actions actions, QWidget* parent = nullptr);
    ~ClientDialog() override;

    static constexpr int Width = 560;
    static constexpr int MaxRowsHeight = 520;

    const std::shared_ptr<ClientDialogModel>& model() const { return m_model; }
    // The save button's action: the draft to `save`, or the reason in the error line.
    void submit();
    // Lets the person pick a key file; its path replaces the key field.
    void browseKey();
    void refresh();

    // The rows, for the tests and the screenshots.
    ThemedLabel* title() const { return m_title; }
    ThemedLabel* errorLine() const { return m_error; }
    StyledButton* saveButton() const { return m_save; }
    StyledButton* cancelButton() const { return m_cancel; }
    TextButton* appearanceButton() const { return m_appearance; }
    TextButton* advancedButton() const { return m_advancedSwitch; }
    StyledButton* copyButton() const { return m_copy; }
    SerialPresetRow* presetRow() const { return m_presetRow; }
    ClientElevationSection* elevation() const { return m_elevation; }
    QScrollArea* scroller() const { return m_scroll; }
    // The field or menu under a caption, or nothing when no row of that caption is shown.
    QWidget* control(const QString& caption) const;
    QCheckBox* checkBox(const QString& text) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void build();
    QWidget* buildSsh();
    QWidget* buildSerial();
    QWidget* buildAdvanced();
    // A one-line field that shows and writes `field`; Return in it saves.
    PlainField* textField(Published<std::string>& field, const QString& placeholder);
    void refreshFields();
    void showSerialRows(bool shown);

    std::shared_ptr<ClientDialogModel> m_model;
    Actions m_actions;
    uint64_t m_observer = 0;

    ThemedLabel* m_title = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_rows = nullptr;
    QWidget* m_errorRow = nullptr;
    ThemedLabel* m_error = nullptr;
    StyledButton* m_save = nullptr;
    StyledButton* m_cancel = nullptr;

    QWidget* m_hostRow = nullptr;
    QWidget* m_ssh = nullptr;
    Labeled* m_passwordRow = nullptr;
    SecretField* m_password = nullptr;
    QWidget* m_keyRows = nullptr;
    PlainField* m_keyPath = nullptr;
    ThemedLabel* m_savedNote = nullptr;
    QWidget* m_serial = nullptr;
    SerialPresetRow* m_presetRow = nullptr;
    ThemedLabel* m_found = nullptr;
    QWidget* m_local = nullptr;
    QWidget* m_sharing = nullptr;
    StyledButton* m_copy = nullptr;
    ClientElevationSection* m_elevation = nullptr;
    TextButton* m_appearance = nullptr;
    TextButton* m_advancedSwitch = nullptr;
    QWidget* m_advanced = nullptr;
    QWidget* m_sshAdvanced = nullptr;
    QWidget* m_proxySignIn = nullptr;
    Labeled* m_proxyPasswordRow = nullptr;

    // Re-reads of every bound control, run after each model change.
    std::vector<std::function<void()>> m_refreshers;
};

} // namespace ostrel::app

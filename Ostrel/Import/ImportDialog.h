#pragma once
// The client import dialog over its model: the found clients with their ticks and everything
// each brings (forwards, key files, settings left out), the host keys of known_hosts, the
// status line and the buttons. The clients and keys are lists over the model's rows, not a
// widget per row, so a file of many thousand hosts lists at once. Main thread.

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QListView;
class QPushButton;
class QVBoxLayout;

namespace ostrel::app {

class ImportDialogModel;
class ImportLines;
class ThemedLabel;

class ImportDialog : public QWidget {
public:
    ImportDialog(std::shared_ptr<ImportDialogModel> model, std::function<void()> close, QWidget* parent = nullptr);
    ~ImportDialog() override;

    const std::shared_ptr<ImportDialogModel>& model() const { return m_model; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();
    void rebuildNotes();
    QWidget* buttons();
    void closeDialog();

    std::shared_ptr<ImportDialogModel> m_model;
    std::function<void()> m_close;
    QVBoxLayout* m_layout;
    QLabel* m_intro = nullptr;
    QWidget* m_notes = nullptr;
    QListView* m_clients = nullptr;
    ImportLines* m_clientLines = nullptr;
    QWidget* m_keysSection = nullptr;
    QPushButton* m_keysHeader = nullptr;
    QPushButton* m_tickAll = nullptr;
    QPushButton* m_tickNone = nullptr;
    QLabel* m_trustedLine = nullptr;
    QListView* m_keys = nullptr;
    ImportLines* m_keyLines = nullptr;
    ThemedLabel* m_status = nullptr;
    QWidget* m_buttons = nullptr;
    std::vector<uint64_t> m_observers;
    bool m_queued = false;
    bool m_resetClients = true;
    bool m_resetKeys = true;
    bool m_notesChanged = true;
};

} // namespace ostrel::app

#pragma once
// The text editor window of one file on this computer or a server: a plain-text editing area
// that never wraps, a find bar that searches as you type, the status line and Save. The
// controller keeps the file's line ends, asks before replacing a file that changed on the
// server since it was read (size or modification time), marks unsaved edits in the title and
// asks before such a window closes. The opener (the files panel) reads the file, takes the
// baseline and hands everything to the constructor; it appends the controller to `open`,
// which keeps it alive while its window is open, and shows the window.
//
// Home: the main thread. The file system's calls run on the shared pool; their results come
// back on the main queue to a controller still alive.

#include "Ostrel/Files/EditorText.h"

#include "OstrelAppCore/Files/RemoteFs.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace ostrel::app {

class EditorWindowController;

enum class FindAction : uint8_t { Show = 1, Next = 2, Previous = 3 };

// A top-level window whose keys Ctrl+S (save), Ctrl+F (find bar), Ctrl+G (next match) and
// Ctrl+Shift+G (previous match) are its own; with any other modifier held they are not.
class EditorWindow : public QWidget {
public:
    EditorWindow();

    std::function<void()> onSave;
    std::function<void(FindAction)> onFind;
    std::function<bool()> shouldClose;
    std::function<void()> willClose;

    // True when the key is one of the window's own (consumed even with no callback set).
    bool handleKey(int key, Qt::KeyboardModifiers modifiers);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
};

class EditorWindowController : public std::enable_shared_from_this<EditorWindowController> {
public:
    EditorWindowController(std::string title, std::string text, std::shared_ptr<core::RemoteFs> fs, std::string path,
                           std::optional<core::RemoteFileEntry> baseline, std::optional<std::string> readOnlyNote,
                           std::function<void()> saved);
    ~EditorWindowController();
    EditorWindowController(const EditorWindowController&) = delete;
    EditorWindowController& operator=(const EditorWindowController&) = delete;

    // The controllers of the open windows; what keeps each alive.
    static std::vector<std::shared_ptr<EditorWindowController>>& open();
    // Closes every editor window without asking.
    static void closeAll();
    // The titles of the open windows that hold unsaved edits.
    static std::vector<std::string> unsaved();

    EditorWindow* window() const { return m_window; }
    QPlainTextEdit* textView() const { return m_text; }
    QLabel* status() const { return m_status; }
    QPushButton* saveButton() const { return m_save; }
    QLineEdit* findField() const { return m_find; }
    const std::string& title() const { return m_title; }
    const std::string& path() const { return m_path; }
    bool crlf() const { return m_style.crlf; }
    bool canSave() const { return m_canSave; }
    bool dirty() const { return m_dirty; }
    bool saving() const { return m_saving; }
    const std::optional<core::RemoteFileEntry>& baseline() const { return m_baseline; }
    // Makes the window key and brings it to the front.
    void present();

    void textChanged();
    void saveClicked();
    bool windowShouldClose();
    void windowWillClose();

private:
    void setStatus(const std::string& text, QColor color);
    void setDirty(bool dirty);
    void find(FindAction action);
    void stopSaving(const std::string& failure);
    void write(std::string snapshot);
    void finishSave(const std::string& snapshot, std::optional<core::RemoteFileEntry> after);

    std::string m_title;
    std::shared_ptr<core::RemoteFs> m_fs;
    std::string m_path;
    EditorText::Style m_style;
    bool m_canSave;
    std::function<void()> m_saved;
    std::optional<core::RemoteFileEntry> m_baseline;
    bool m_dirty = false;
    bool m_saving = false;
    bool m_closing = false;
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
    QPointer<EditorWindow> m_window;
    QPlainTextEdit* m_text = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_save = nullptr;
    QWidget* m_findBar = nullptr;
    QLineEdit* m_find = nullptr;
};

} // namespace ostrel::app

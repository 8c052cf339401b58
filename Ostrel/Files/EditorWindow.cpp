#include "Ostrel/Files/EditorWindow.h"

#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/ViewText.h"
#include "Ostrel/Files/EditorText.h"
#include "Ostrel/Files/VisibleText.h"
#include "Ostrel/UI/Prompts.h"
#include "Ostrel/UI/Theme.h"

#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextBlock>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace ostrel::app {

namespace {

QString qt(const std::string& text)
{
    return views::q(text);
}

// The editor keeps its own dark look whatever the application's theme.
QColor dark(ThemeRole role)
{
    return Theme::color(role, Appearance::Dark);
}

std::string clockNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    ::localtime_r(&now, &t);
    return fmt::format("{:02}:{:02}:{:02}", t.tm_hour, t.tm_min, t.tm_sec);
}

// Runs `work` on the shared pool, then `done` on the main queue while the controller lives.
template <class Result>
void offMain(std::weak_ptr<EditorWindowController> weak, std::function<Result()> work,
             std::function<void(EditorWindowController&, std::optional<Result>, std::string failure)> done)
{
    platform::TaskPool::shared().post([weak, work = std::move(work), done = std::move(done)] {
        std::optional<Result> result;
        std::string failure;
        try {
            result = work();
        } catch (const std::exception& error) {
            failure = error.what();
            if (failure.empty())
                failure = "Something went wrong.";
        }
        platform::MainQueue::post([weak, done, result = std::move(result), failure] {
            if (auto self = weak.lock())
                done(*self, result, failure);
        });
    });
}

} // namespace

// ---- EditorWindow

EditorWindow::EditorWindow() : QWidget(nullptr, Qt::Window)
{
    setAttribute(Qt::WA_DeleteOnClose, false);
}

bool EditorWindow::handleKey(int key, Qt::KeyboardModifiers modifiers)
{
    modifiers &= ~Qt::KeypadModifier;
    const auto find = [this](FindAction action) {
        if (onFind)
            onFind(action);
        return true;
    };
    if (modifiers == (Qt::ControlModifier | Qt::ShiftModifier) && key == Qt::Key_G)
        return find(FindAction::Previous);
    if (modifiers != Qt::ControlModifier)
        return false;
    switch (key) {
    case Qt::Key_S:
        if (onSave)
            onSave();
        return true;
    case Qt::Key_F: return find(FindAction::Show);
    case Qt::Key_G: return find(FindAction::Next);
    default: return false;
    }
}

bool EditorWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Claimed before any shortcut of the application sees it, then handled as a key press.
        if (event->type() == QEvent::ShortcutOverride) {
            const auto mods = key->modifiers() & ~Qt::KeypadModifier;
            const bool ours = (mods == Qt::ControlModifier
                               && (key->key() == Qt::Key_S || key->key() == Qt::Key_F || key->key() == Qt::Key_G))
                || (mods == (Qt::ControlModifier | Qt::ShiftModifier) && key->key() == Qt::Key_G);
            if (ours)
                event->accept();
            return false;
        }
        if (handleKey(key->key(), key->modifiers()))
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

void EditorWindow::keyPressEvent(QKeyEvent* event)
{
    if (!handleKey(event->key(), event->modifiers()))
        QWidget::keyPressEvent(event);
}

void EditorWindow::closeEvent(QCloseEvent* event)
{
    if (shouldClose && !shouldClose()) {
        event->ignore();
        return;
    }
    event->accept();
    if (willClose)
        willClose();
}

// ---- EditorWindowController

std::vector<std::shared_ptr<EditorWindowController>>& EditorWindowController::open()
{
    static std::vector<std::shared_ptr<EditorWindowController>> shared;
    return shared;
}

EditorWindowController::EditorWindowController(std::string title, std::string text, std::shared_ptr<core::RemoteFs> fs,
                                               std::string path, std::optional<core::RemoteFileEntry> baseline,
                                               std::optional<std::string> readOnlyNote, std::function<void()> saved)
    : m_title(std::move(title)), m_fs(std::move(fs)), m_path(std::move(path)), m_style(EditorText::styleOf(text)),
      m_canSave(!readOnlyNote), m_saved(std::move(saved)), m_baseline(std::move(baseline))
{
    m_window = new EditorWindow();
    m_window->resize(900, 640);
    m_window->setWindowTitle(views::outsideTitle(VisibleText::of(m_title)));
    QPalette colours = m_window->palette();
    colours.setColor(QPalette::Window, dark(ThemeRole::Panel));
    colours.setColor(QPalette::Base, dark(ThemeRole::Bg));
    colours.setColor(QPalette::Text, dark(ThemeRole::Text));
    colours.setColor(QPalette::WindowText, dark(ThemeRole::Text));
    colours.setColor(QPalette::ButtonText, dark(ThemeRole::Text));
    colours.setColor(QPalette::Button, dark(ThemeRole::Raised));
    QColor selection = dark(ThemeRole::Accent);
    selection.setAlphaF(0.35f);
    colours.setColor(QPalette::Highlight, selection);
    colours.setColor(QPalette::HighlightedText, dark(ThemeRole::Text));
    m_window->setPalette(colours);
    m_window->setAutoFillBackground(true);

    auto* column = new QVBoxLayout(m_window);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_findBar = new QWidget(m_window);
    auto* findRow = new QHBoxLayout(m_findBar);
    findRow->setContentsMargins(12, 6, 10, 6);
    m_find = new QLineEdit(m_findBar);
    m_find->setPlaceholderText("Find");
    m_find->setAccessibleName("Find");
    findRow->addWidget(m_find, 1);
    auto* previous = new QPushButton("Previous", m_findBar);
    auto* next = new QPushButton("Next", m_findBar);
    auto* done = new QPushButton("Done", m_findBar);
    for (auto* button : {previous, next, done}) {
        button->setAutoDefault(false);
        button->setFocusPolicy(Qt::NoFocus);
        findRow->addWidget(button);
    }
    m_findBar->hide();
    column->addWidget(m_findBar);

    m_text = new QPlainTextEdit(m_window);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(13);
    m_text->setFont(mono);
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_text->setUndoRedoEnabled(true);
    m_text->setTabChangesFocus(false);
    m_text->setFrameShape(QFrame::NoFrame);
    m_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_text->document()->setDocumentMargin(9);
    m_text->setPlainText(qt(EditorText::forEditing(text, m_style)));
    m_text->setReadOnly(!m_canSave);
    m_text->setAccessibleName(qt("Contents of " + m_path));
    column->addWidget(m_text, 1);

    auto* bar = new QWidget(m_window);
    auto* bottom = new QHBoxLayout(bar);
    bottom->setContentsMargins(12, 6, 10, 8);
    m_status = new QLabel(bar);
    m_status->setTextFormat(Qt::PlainText);
    QFont small = m_status->font();
    small.setPixelSize(12);
    m_status->setFont(small);
    m_status->setMinimumWidth(0);
    m_status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    bottom->addWidget(m_status, 1);
    m_save = new QPushButton("Save", bar);
    m_save->setAutoDefault(false);
    m_save->setDefault(false);
    m_save->setEnabled(m_canSave);
    bottom->addWidget(m_save);
    column->addWidget(bar);
    setStatus(readOnlyNote.value_or("Ctrl+S saves to the server."), dark(ThemeRole::Muted));

    m_text->installEventFilter(m_window);
    m_find->installEventFilter(m_window);
    m_text->setFocus();

    // The connections end with the controller's context, so none reaches a controller gone.
    QObject* context = m_context.get();
    QObject::connect(m_text, &QPlainTextEdit::textChanged, context, [this] { textChanged(); });
    QObject::connect(m_save, &QPushButton::clicked, context, [this] { saveClicked(); });
    QObject::connect(m_find, &QLineEdit::textEdited, context, [this] {
        // As you type: from where the current match starts.
        QTextCursor cursor = m_text->textCursor();
        cursor.setPosition(cursor.selectionStart());
        m_text->setTextCursor(cursor);
        find(FindAction::Next);
    });
    QObject::connect(m_find, &QLineEdit::returnPressed, context, [this] { find(FindAction::Next); });
    QObject::connect(next, &QPushButton::clicked, context, [this] { find(FindAction::Next); });
    QObject::connect(previous, &QPushButton::clicked, context, [this] { find(FindAction::Previous); });
    QObject::connect(done, &QPushButton::clicked, context, [this] {
        m_findBar->hide();
        m_text->setFocus();
    });
    m_window->onSave = [this] { saveClicked(); };
    m_window->onFind = [this](FindAction action) { find(action); };
    m_window->shouldClose = [this] { return windowShouldClose(); };
    m_window->willClose = [this] { windowWillClose(); };

    if (const auto* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        m_window->move(area.center() - QPoint(450, 320));
    }
}

EditorWindowController::~EditorWindowController()
{
    if (m_window) {
        m_window->onSave = nullptr;
        m_window->onFind = nullptr;
        m_window->shouldClose = nullptr;
        m_window->willClose = nullptr;
        m_context.reset();
        m_window->hide();
        m_window->deleteLater();
    }
}

void EditorWindowController::present()
{
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    m_text->setFocus();
}

void EditorWindowController::setStatus(const std::string& text, QColor color)
{
    m_status->setText(qt(VisibleText::of(text)));
    QPalette colours = m_status->palette();
    colours.setColor(QPalette::WindowText, color);
    m_status->setPalette(colours);
}

void EditorWindowController::setDirty(bool dirty)
{
    m_dirty = dirty;
    m_window->setWindowTitle(views::outsideTitle((dirty ? "\u25CF " : "") + VisibleText::of(m_title)));
}

void EditorWindowController::textChanged()
{
    if (!m_dirty)
        setDirty(true);
}

void EditorWindowController::find(FindAction action)
{
    if (action == FindAction::Show) {
        m_findBar->show();
        m_find->setFocus();
        m_find->selectAll();
        return;
    }
    const QString needle = m_find->text();
    if (needle.isEmpty())
        return;
    const QTextDocument::FindFlags flags =
        action == FindAction::Previous ? QTextDocument::FindBackward : QTextDocument::FindFlags();
    if (m_text->find(needle, flags))
        return;
    // Past the end (or the start): wrap around once.
    QTextCursor cursor = m_text->textCursor();
    cursor.movePosition(action == FindAction::Previous ? QTextCursor::End : QTextCursor::Start);
    m_text->setTextCursor(cursor);
    m_text->find(needle, flags);
}

void EditorWindowController::stopSaving(const std::string& failure)
{
    setStatus("Not saved: " + failure, dark(ThemeRole::Danger));
    m_saving = false;
}

void EditorWindowController::saveClicked()
{
    if (!m_canSave || m_saving)
        return;
    m_saving = true;
    std::string snapshot = m_text->toPlainText().toStdString();
    if (!m_baseline) {
        write(std::move(snapshot));
        return;
    }
    offMain<std::optional<core::RemoteFileEntry>>(
        weak_from_this(), [fs = m_fs, path = m_path] { return fs->stat(path); },
        [snapshot](EditorWindowController& self, std::optional<std::optional<core::RemoteFileEntry>> now,
                   std::string failure) {
            if (!now) {
                self.stopSaving(failure);
                return;
            }
            const auto& before = *self.m_baseline;
            if (*now && ((*now)->size != before.size || (*now)->modified != before.modified)) {
                const bool replace = Prompts::confirm(
                    "The file changed on " + self.m_fs->name(),
                    VisibleText::of(self.m_path) + " was changed there after you opened it. Saving replaces that newer version with yours.",
                    "Save anyway", Destructive::Yes);
                if (!replace) {
                    self.setStatus("Not saved: the file changed on the server.", dark(ThemeRole::Danger));
                    self.m_saving = false;
                    return;
                }
            }
            self.write(snapshot);
        });
}

void EditorWindowController::write(std::string snapshot)
{
    std::string body = EditorText::forWriting(snapshot, m_style);
    offMain<std::optional<core::RemoteFileEntry>>(
        weak_from_this(),
        [fs = m_fs, path = m_path, body = std::move(body)]() -> std::optional<core::RemoteFileEntry> {
            fs->writeText(path, body);
            // A stat that fails after the write only loses the next save's check.
            try {
                return fs->stat(path);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        },
        [snapshot](EditorWindowController& self, std::optional<std::optional<core::RemoteFileEntry>> after,
                   std::string failure) {
            if (!after) {
                self.stopSaving(failure);
                return;
            }
            self.finishSave(snapshot, *after);
        });
}

void EditorWindowController::finishSave(const std::string& snapshot, std::optional<core::RemoteFileEntry> after)
{
    m_baseline = std::move(after);
    if (m_saved)
        m_saved();
    if (m_text->toPlainText().toStdString() == snapshot)
        setDirty(false);
    setStatus("Saved " + clockNow(), dark(ThemeRole::Accent));
    m_saving = false;
}

bool EditorWindowController::windowShouldClose()
{
    if (!m_dirty || m_closing)
        return true;
    return Prompts::confirm("Unsaved changes", "Close without saving your changes?", "Close without saving",
                            Destructive::Yes);
}

void EditorWindowController::windowWillClose()
{
    // The window is mid-close: the controller (and with it the window) goes after it. Held
    // weakly, so a close of them all (at quit, when the loop may turn no more) ends them at once.
    platform::MainQueue::post([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self)
            return;
        auto& list = open();
        list.erase(std::remove(list.begin(), list.end(), self), list.end());
    });
}

void EditorWindowController::closeAll()
{
    const auto controllers = open();
    for (const auto& controller : controllers) {
        controller->m_closing = true;
        controller->m_dirty = false;
        controller->m_window->close();
    }
    open().clear();
}

std::vector<std::string> EditorWindowController::unsaved()
{
    std::vector<std::string> out;
    for (const auto& controller : open())
        if (controller->m_dirty)
            out.push_back(controller->m_title);
    return out;
}

} // namespace ostrel::app

// The input half of TerminalView: keys, input methods, the clipboard, the context menu,
// mouse selection and scrolling.

#include "OstrelTerminalView/TerminalView.h"

#include "OstrelTerminal/KeyEncoder.h"
#include "OstrelPlatform/Text.h"
#include "OstrelTerminalView/TerminalKeyMap.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QStyleHints>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ostrel::terminal {

namespace {

constexpr char Esc = '\x1b';
constexpr int64_t MaxWheelKeys = 30;

// Presses the view leaves to the application: its Ctrl+Shift shortcuts, and anything with
// Super, which belongs to the desktop.
bool belongsToApplication(const QKeyEvent& event)
{
    return TerminalKeyMap::isApplicationShortcut(event.key(), event.modifiers())
        || event.modifiers().testFlag(Qt::MetaModifier);
}

// Shift+Insert pastes, as in X terminals.
bool isShiftInsert(const QKeyEvent& event)
{
    return event.key() == Qt::Key_Insert
        && (event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier)) == Qt::ShiftModifier;
}

bool hasControlCharacters(const QString& text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
}

} // namespace

void TerminalView::typed(const std::string& text)
{
    if (text.empty())
        return;
    clearSelection();
    if (m_scrollOffset != 0) {
        m_scrollOffset = 0;
        updateChangedRows();
    }
    if (send)
        send(text);
}

void TerminalView::clearSelection()
{
    m_selA.reset();
    m_selB.reset();
}

bool TerminalView::event(QEvent* event)
{
    // Claim the terminal's own keys before the application's shortcuts see them, so a
    // shortcut on Ctrl+W or Alt+F never takes a key the shell expects.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool chord = key->modifiers() & (Qt::ControlModifier | Qt::AltModifier);
        const bool application = belongsToApplication(*key)
                              || TerminalKeyMap::mayBeApplicationShortcut(key->key(), key->modifiers());
        if (!application && (chord || TerminalKeyMap::specialKey(key->key()) || isShiftInsert(*key))) {
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

bool TerminalView::focusNextPrevChild(bool)
{
    return false;   // Tab and Shift+Tab are the terminal's keys
}

void TerminalView::keyPressEvent(QKeyEvent* event)
{
    if (keyFilter && keyFilter(*event))
        return;
    if (belongsToApplication(*event)) {
        event->ignore();
        return;
    }
    if (isShiftInsert(*event)) {
        paste();
        return;
    }
    const Qt::KeyboardModifiers mods = event->modifiers();
    const bool shift = mods.testFlag(Qt::ShiftModifier) || event->key() == Qt::Key_Backtab;
    const bool control = mods.testFlag(Qt::ControlModifier);
    const bool alt = mods.testFlag(Qt::AltModifier);

    const auto special = m_marked.empty() ? TerminalKeyMap::specialKey(event->key()) : std::nullopt;
    if (special) {
        KeyModifiers modifiers;
        if (shift) {
            modifiers = KeyModifiers::shift();
            if (alt)
                modifiers = modifiers | KeyModifiers::alt();
            const bool isFunction = special->kind == TerminalKey::Kind::Function;
            if (control || isFunction) {
                if (control)
                    modifiers = modifiers | KeyModifiers::control();
            } else if (special->kind == TerminalKey::Kind::PageUp) {
                scrollBy(m_emu->rows() - 1);
                return;
            } else if (special->kind == TerminalKey::Kind::PageDown) {
                scrollBy(-(m_emu->rows() - 1));
                return;
            }
        } else {
            if (alt)
                modifiers = modifiers | KeyModifiers::alt();
            if (control)
                modifiers = modifiers | KeyModifiers::control();
        }
        typed(KeyEncoder::encode(*special, modifiers, m_emu->appCursorKeys()));
        return;
    }

    if (control) {
        const QString base = TerminalKeyMap::charactersIgnoringModifiers(*event);
        if (!base.isEmpty()) {
            // The first character, which may be a surrogate pair.
            const qsizetype length = base.at(0).isHighSurrogate() && base.size() > 1 ? 2 : 1;
            if (const auto code = KeyEncoder::control(base.left(length).toStdString())) {
                typed(alt ? std::string(1, Esc) + *code : *code);
                return;
            }
        }
    }
    // Alt acts as Meta: it types nothing of its own on Linux (AltGr, which does, is not Alt).
    if (alt) {
        const QString base = TerminalKeyMap::charactersIgnoringModifiers(*event);
        if (!base.isEmpty()) {
            typed(std::string(1, Esc) + base.toStdString());
            return;
        }
    }
    // What the input method made of the press. During a composition the keys are the input
    // method's, not the session's.
    if (!m_marked.empty())
        return;
    const QString text = event->text();
    if (text.isEmpty() || hasControlCharacters(text)) {
        event->ignore();
        return;
    }
    typed(text.toStdString());
    updateChangedRows();
}

void TerminalView::inputMethodEvent(QInputMethodEvent* event)
{
    const QString commit = event->commitString();
    if (!commit.isEmpty()) {
        m_marked.clear();
        typed(commit.toStdString());
    }
    m_marked = event->preeditString().toStdString();
    updateChangedRows();
    event->accept();
}

QVariant TerminalView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImEnabled: return true;
    case Qt::ImCursorRectangle: return cursorRect();
    case Qt::ImFont: return m_regular.font;
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition: return 0;
    case Qt::ImSurroundingText:
    case Qt::ImCurrentSelection: return QString();
    case Qt::ImHints: return static_cast<int>(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    default: return QWidget::inputMethodQuery(query);
    }
}

void TerminalView::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    updateChangedRows();
    if (focusChanged)
        focusChanged(true);
}

void TerminalView::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    updateChangedRows();
    if (focusChanged)
        focusChanged(false);
}

void TerminalView::scrollBy(int64_t lines)
{
    m_scrollOffset = std::clamp<int64_t>(m_scrollOffset + lines, 0, m_emu->scrollbackCount());
    updateChangedRows();
}

CellPoint TerminalView::cellAt(QPointF point) const
{
    const auto whole = [](double value) { return static_cast<int64_t>(std::trunc(value)); };
    const int64_t col = std::min(m_emu->cols() - 1, std::max<int64_t>(0, whole((point.x() - GridPad) / m_metrics.cw)));
    const int64_t row = std::min(m_emu->rows() - 1, std::max<int64_t>(0, whole((point.y() - GridPad) / m_metrics.ch)));
    return {m_emu->scrollbackCount() + row - m_scrollOffset, col};
}

void TerminalView::selectWord(CellPoint at)
{
    const Line& line = m_emu->line(at.row);
    const auto size = static_cast<int64_t>(line.size());
    if (at.col < size && line[static_cast<size_t>(at.col)].ch >= 33) {
        int64_t left = at.col;
        while (left > 0 && line[static_cast<size_t>(left - 1)].ch > 32)
            --left;
        int64_t right = at.col;
        while (right + 1 < size && line[static_cast<size_t>(right + 1)].ch > 32)
            ++right;
        m_selA = CellPoint{at.row, left};
        m_selB = CellPoint{at.row, right};
    } else {
        m_selA = m_selB = at;
    }
}

void TerminalView::press(QMouseEvent* event, int clicks)
{
    setFocus(Qt::MouseFocusReason);
    const CellPoint cell = cellAt(event->position());
    if (!event->modifiers().testFlag(Qt::ShiftModifier) || !m_selA) {
        if (clicks == 2) {
            selectWord(cell);
        } else if (clicks >= 3) {
            m_selA = CellPoint{cell.row, 0};
            m_selB = CellPoint{cell.row, m_emu->cols() - 1};
        } else {
            m_selA = m_selB = cell;
        }
    } else {
        m_selB = cell;
    }
    updateChangedRows();
}

void TerminalView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::MiddleButton && QGuiApplication::clipboard()->supportsSelection()) {
        setFocus(Qt::MouseFocusReason);
        pasteFrom(QClipboard::Selection);
        return;
    }
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const auto interval = static_cast<quint64>(QGuiApplication::styleHints()->mouseDoubleClickInterval());
    const QPointF delta = event->position() - m_lastPressPoint;
    const bool near = std::abs(delta.x()) < m_metrics.cw && std::abs(delta.y()) < m_metrics.ch;
    const bool again = m_clicks > 0 && event->timestamp() - m_lastPressTime <= interval && near;
    m_clicks = again ? m_clicks + 1 : 1;
    m_lastPressTime = event->timestamp();
    m_lastPressPoint = event->position();
    press(event, m_clicks);
}

void TerminalView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    // Qt sends this in place of the second press.
    m_clicks = std::max(2, m_clicks + 1);
    m_lastPressTime = event->timestamp();
    m_lastPressPoint = event->position();
    press(event, m_clicks);
}

void TerminalView::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton) || !m_selA)
        return;
    m_selB = cellAt(event->position());
    updateChangedRows();
}

void TerminalView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    if (!m_selA || !m_selB || *m_selA == *m_selB) {
        clearSelection();
        updateChangedRows();
        return;
    }
    // As in every X program, what the mouse selects becomes the primary selection.
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard->supportsSelection())
        return;
    const auto sel = selection();
    const std::string text = m_emu->textBetween(sel->first.row, sel->first.col, sel->second.row, sel->second.col);
    if (!text.empty())
        clipboard->setText(QString::fromStdString(platform::Text::repairUtf8(text)), QClipboard::Selection);
}

void TerminalView::wheelEvent(QWheelEvent* event)
{
    const double ch = m_metrics.ch;
    double dy = 0;
    if (!event->pixelDelta().isNull())
        dy = event->pixelDelta().y();
    else
        dy = event->angleDelta().y() / 120.0 * 3 * ch;   // a notch moves three lines
    event->accept();
    m_scrollRemainder += dy;
    const auto lines = static_cast<int64_t>(std::trunc(m_scrollRemainder / ch));
    if (lines == 0)
        return;
    m_scrollRemainder -= static_cast<double>(lines) * ch;

    if (m_emu->altScreen() && !m_emu->mouseTracking()) {
        // Full-screen programs without mouse reports scroll with cursor keys.
        const TerminalKey key{lines > 0 ? TerminalKey::Kind::Up : TerminalKey::Kind::Down};
        const std::string sequence = KeyEncoder::encode(key, KeyModifiers::none(), m_emu->appCursorKeys());
        const int64_t count = std::min<int64_t>(std::abs(lines), MaxWheelKeys);
        for (int64_t i = 0; i < count && send; ++i)
            send(sequence);
        return;
    }
    scrollBy(lines);
}

void TerminalView::copy()
{
    const auto sel = selection();
    if (!sel)
        return;
    const std::string text = m_emu->textBetween(sel->first.row, sel->first.col, sel->second.row, sel->second.col);
    if (text.empty())
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(platform::Text::repairUtf8(text)));
}

void TerminalView::paste()
{
    pasteFrom(QClipboard::Clipboard);
}

void TerminalView::pasteFrom(QClipboard::Mode mode)
{
    const QString text = QGuiApplication::clipboard()->text(mode);
    if (text.isEmpty())
        return;
    if (m_scrollOffset != 0) {
        m_scrollOffset = 0;
        updateChangedRows();
    }
    const std::string bytes = text.toStdString();
    const bool bracketed = m_emu->pasteBracketed();
    if (!bracketed && confirmPaste) {
        const auto shape = KeyEncoder::pasteShape(bytes);
        if (shape.risky() && !confirmPaste(shape))
            return;
    }
    if (send)
        send(KeyEncoder::paste(bytes, bracketed));
}

void TerminalView::selectAll()
{
    m_selA = CellPoint{0, 0};
    m_selB = CellPoint{m_emu->scrollbackCount() + m_emu->rows() - 1, m_emu->cols() - 1};
    updateChangedRows();
}

void TerminalView::clearScrollback()
{
    m_emu->clearScrollback();
    m_scrollOffset = 0;
    clearSelection();
    updateChangedRows();
}

QMenu* TerminalView::makeContextMenu(QWidget* parent)
{
    auto* menu = new QMenu(parent);
    menu->addAction(QStringLiteral("Copy"), this, [this] { copy(); });
    menu->addAction(QStringLiteral("Paste"), this, [this] { paste(); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("Select All"), this, [this] { selectAll(); });
    menu->addAction(QStringLiteral("Clear Scrollback"), this, [this] { clearScrollback(); });
    return menu;
}

void TerminalView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = makeContextMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

} // namespace ostrel::terminal

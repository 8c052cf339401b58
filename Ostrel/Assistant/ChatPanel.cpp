#include "Ostrel/Assistant/ChatPanel.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Assistant/AssistantCenter.h"
#include "Ostrel/Files/IconButton.h"
#include "Ostrel/Tabs/SessionTab.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Symbols.h"
#include "Ostrel/UI/Theme.h"
#include "Ostrel/UI/ViewText.h"

#include "OstrelAppCore/AiService/AssistantToolbox.h"

#include <chrono>
#include <cmath>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QAbstractTextDocumentLayout>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

namespace ostrel::app {

using views::q;

namespace {

const char* const HintText =
    "Ask what you want to do, or what an error means. Suggested commands get an Insert button; Ostrel never runs them for "
    "you.";

ThemedLabel* text(const QString& content, double size, ThemeRole color, QWidget* parent = nullptr, bool wrap = true)
{
    return plainLabel(content, size, color, parent, wrap);
}

// Every button in the conversation is for the mouse only: a click on one leaves the keyboard in
// the question field, so the person's next line goes to the chat and not to a button that would
// swallow it (or press itself on a space).
template <class Button> Button* clickOnly(Button* button)
{
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

QLabel* selectable(QLabel* label)
{
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// A rounded bubble behind the person's own question.
class Bubble : public QWidget {
public:
    explicit Bubble(const QString& question, QWidget* parent = nullptr) : QWidget(parent)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(10, 7, 10, 7);
        layout->addWidget(selectable(text(question, 13, ThemeRole::Text, this)));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::raised());
        painter.drawRoundedRect(rect(), 10, 10);
    }
};

class Filled : public QWidget {
public:
    Filled(ThemeRole fill, std::optional<ThemeRole> border, int radius, QWidget* parent = nullptr)
        : QWidget(parent), m_fill(fill), m_border(border), m_radius(radius)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Theme::color(m_fill));
        painter.setPen(m_border ? QPen(Theme::color(*m_border), 1) : QPen(Qt::NoPen));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), m_radius, m_radius);
    }

private:
    ThemeRole m_fill;
    std::optional<ThemeRole> m_border;
    int m_radius;
};

// Runs `work` on a later turn of the main loop, after what is posted already (a zero timer
// would go before posted work, so a chain of them would keep it waiting); never once
// `owner` is gone.
template <class F> void later(QObject* owner, F work)
{
    QMetaObject::invokeMethod(owner, std::move(work), Qt::QueuedConnection);
}

// The rounded frame a command sits in, filling `box`; its content goes in the layout given.
struct Frame {
    QWidget* frame;
    QVBoxLayout* layout;
};

Frame framed(QWidget* box)
{
    auto* outer = new QVBoxLayout(box);
    outer->setContentsMargins(0, 2, 0, 8);
    auto* frame = new Filled(ThemeRole::Bg, ThemeRole::Line, 8, box);
    outer->addWidget(frame);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(10, 7, 10, 7);
    layout->setSpacing(4);
    return {frame, layout};
}

} // namespace

ChatPanelView::ChatPanelView(std::shared_ptr<SessionTab> tab, std::weak_ptr<AppState> app, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("chatPanel"));
    setFixedWidth(Width);
    Theme::fill(this, ThemeRole::Panel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    const auto root = app.lock();
    const auto center = root ? root->assistant() : nullptr;
    if (!center) {
        auto* label = text(unavailable, 12.5, ThemeRole::Muted, this);
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);
        return;
    }
    layout->addWidget(new ChatPanelBody(center->chat, std::move(tab), std::move(app), this));
}

ChatPanelBody::ChatPanelBody(std::shared_ptr<ChatModel> chat, std::shared_ptr<SessionTab> tab, std::weak_ptr<AppState> app,
                             QWidget* parent)
    : QWidget(parent), m_chat(std::move(chat)), m_tab(std::move(tab)), m_app(std::move(app))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 12);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout;
    auto* title = text("Assistant", 14, ThemeRole::Text, this, false);
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    header->addWidget(title);
    header->addStretch(1);
    m_models = new QToolButton(this);
    m_models->setObjectName(QStringLiteral("modelMenu"));
    m_models->setAutoRaise(true);
    m_models->setPopupMode(QToolButton::InstantPopup);
    m_models->setToolTip("The model that answers first. Pick another to move it to the top.");
    m_models->setAccessibleName("Model that answers first");
    m_models->setMenu(new QMenu(m_models));
    header->addWidget(m_models);
    header->addWidget(new IconButton("trash", "Clear conversation", std::nullopt, [chat = m_chat] { chat->clear(); }, this));
    header->addWidget(new IconButton("xmark", "Close assistant", std::nullopt, [this] { close(); }, this));
    layout->addLayout(header);

    m_scroll = new QScrollArea(this);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A click in the conversation, on a button or between the rows, would otherwise give the
    // keyboard to the first ancestor that takes it on a click: this scroll area.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_list = new QWidget;
    m_list->setObjectName(QStringLiteral("conversation"));
    m_rows = new QVBoxLayout(m_list);
    m_rows->setContentsMargins(0, 0, 4, 0);
    m_rows->setSpacing(0);
    m_scroll->setWidget(m_list);
    layout->addWidget(m_scroll, 1);

    m_share = new QCheckBox(this);
    m_share->setObjectName(QStringLiteral("share"));
    connect(m_share, &QCheckBox::toggled, this, [this](bool on) {
        if (m_chat->shareLabel(m_tab).allowed && m_chat->share.get() != on)
            m_chat->share.set(on);
    });
    layout->addWidget(m_share);
    if (m_chat->toolbox) {
        m_tools = new QCheckBox("Let the assistant use tools", this);
        m_tools->setObjectName(QStringLiteral("tools"));
        m_tools->setToolTip("What the assistant may look at on its own. Each use is shown in the chat and written to the "
                            "audit log. Switch single groups in Settings.");
        connect(m_tools, &QCheckBox::toggled, this, [this](bool on) {
            if (on != m_chat->toolsOn.get())
                m_chat->setTools(on);
        });
        layout->addWidget(m_tools);
        m_note = text("", 11.5, ThemeRole::Muted, this);
        m_note->setContentsMargins(20, 0, 0, 0);
        layout->addWidget(m_note);
    }

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    m_field = new QPlainTextEdit(this);
    m_field->setObjectName(QStringLiteral("question"));
    m_field->setPlaceholderText("Ask the assistant");
    m_field->setAccessibleName("Question for the assistant");
    m_field->setTabChangesFocus(true);
    const int line = QFontMetrics(m_field->font()).lineSpacing();
    m_field->setFixedHeight(line + 14);
    m_field->installEventFilter(this);
    connect(m_field, &QPlainTextEdit::textChanged, this, [this, line] {
        // One line at first, growing with the wrapped text up to seven.
        const int lines = std::clamp(static_cast<int>(m_field->document()->size().height()), 1, 7);
        m_field->setFixedHeight(line * lines + 14);
        const std::string typed = m_field->toPlainText().toStdString();
        if (typed != m_chat->input.get())
            m_chat->input.set(typed);
    });
    row->addWidget(m_field, 1, Qt::AlignBottom);
    m_send = new StyledButton("Ask", CompactPrimaryStyle(), this);
    m_send->setObjectName(QStringLiteral("send"));
    connect(m_send, &QPushButton::clicked, this, [this] { pressButton(); });
    row->addWidget(m_send, 0, Qt::AlignBottom);
    layout->addLayout(row);

    m_observations.on(m_chat->items, [this] { rebuildItems(); });
    m_observations.on(m_chat->running, [this] { refreshControls(); });
    m_observations.on(m_chat->share, [this] { refreshControls(); });
    m_observations.on(m_chat->toolsOn, [this] { refreshControls(); });
    m_observations.on(m_chat->toolsNote, [this] { refreshControls(); });
    m_observations.on(m_chat->candidates, [this] { refreshModels(); });
    m_observations.on(m_chat->input, [this] {
        if (m_field->toPlainText().toStdString() != m_chat->input.get())
            m_field->setPlainText(q(m_chat->input.get()));
    });
    m_observations.on(m_chat->focusRequest, [this] {
        if (isVisible())
            m_field->setFocus();
    });
    m_observations.on(m_chat->changes, [this] {
        // One look on the next turn of the main queue: a streaming answer stays in view.
        if (m_scrollQueued)
            return;
        m_scrollQueued = true;
        QTimer::singleShot(0, this, [this] {
            m_scrollQueued = false;
            if (m_chat->running.get())
                followEnd();
        });
    });
    rebuildItems();
    refreshControls();
    refreshModels();
}

void ChatPanelBody::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_chat->refreshCandidates();
    m_chat->refreshTools();
    m_field->setFocus();
}

bool ChatPanelBody::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_field && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & Qt::ShiftModifier)) {
            send();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ChatPanelBody::send()
{
    m_chat->ask(m_field->toPlainText().toStdString(), m_tab);
}

void ChatPanelBody::pressButton()
{
    if (m_chat->running.get()) {
        if (m_chat->work)
            m_chat->work->cancel.cancel();
        return;
    }
    send();
}

void ChatPanelBody::close()
{
    m_tab->panel.set(std::nullopt);
    AssistantCenter::focusTerminal(*m_tab);
}

QWidget* ChatPanelBody::row(const ChatItem& item)
{
    auto* row = new QWidget(m_list);
    auto* box = new QVBoxLayout(row);
    box->setContentsMargins(0, 0, 0, 0);
    switch (item.kind) {
    case ChatItem::Kind::Hint:
        box->addWidget(text(HintText, 12.5, ThemeRole::Muted, row));
        break;
    case ChatItem::Kind::Mine: {
        box->setContentsMargins(28, 10, 0, 0);
        auto* line = new QHBoxLayout;
        line->addStretch(1);
        line->addWidget(new Bubble(q(item.text), row));
        box->addLayout(line);
        break;
    }
    case ChatItem::Kind::Answer:
        box->setContentsMargins(0, 6, 0, 12);
        box->addWidget(new AnswerView(item.answer, m_chat, row));
        break;
    case ChatItem::Kind::Setup: {
        box->setContentsMargins(0, 10, 0, 0);
        box->setSpacing(8);
        box->addWidget(text("No model is set up yet, so the assistant can't answer.", 13, ThemeRole::Muted, row));
        auto* setUp = clickOnly(new StyledButton("Set up a model", CompactPrimaryStyle(), row));
        connect(setUp, &QPushButton::clicked, row, [app = m_app] {
            if (auto root = app.lock())
                root->page.set(Page::Models);
        });
        box->addWidget(setUp, 0, Qt::AlignLeft);
        break;
    }
    }
    return row;
}

void ChatPanelBody::rebuildItems()
{
    // A conversation that only grew gains rows for its new items; the answers shown already
    // stay as they are, however long the conversation.
    const auto& items = m_chat->items.get();
    const bool grown = items.size() >= m_rowIds.size() &&
                       std::equal(m_rowIds.begin(), m_rowIds.end(), items.begin(),
                                  [](const data::Guid& id, const ChatItem& item) { return id == item.id; });
    if (!grown || m_rowIds.empty()) {
        views::clear(m_rows);
        m_rowIds.clear();
        auto* end = new QWidget(m_list);
        end->setObjectName(QStringLiteral("end"));
        end->setFixedHeight(1);
        m_rows->addWidget(end);
        m_rows->addStretch(1);
    }
    for (size_t at = m_rowIds.size(); at < items.size(); ++at) {
        m_rows->insertWidget(static_cast<int>(at), row(items[at]));
        m_rowIds.push_back(items[at].id);
    }
    if (items.size() != m_shownItems) {
        m_shownItems = items.size();
        followEnd();
    }
}

void ChatPanelBody::followEnd()
{
    m_list->adjustSize();
    QTimer::singleShot(0, this, [this, alive = std::weak_ptr<bool>(m_alive)] {
        if (alive.expired())
            return;
        m_scroll->verticalScrollBar()->setValue(m_scroll->verticalScrollBar()->maximum());
    });
}

void ChatPanelBody::refreshControls()
{
    const auto label = m_chat->shareLabel(m_tab);
    const QSignalBlocker block(m_share);
    m_share->setText(q(label.text));
    m_share->setEnabled(label.allowed);
    m_share->setChecked(label.allowed && m_chat->share.get());
    if (m_tools) {
        const QSignalBlocker blockTools(m_tools);
        m_tools->setChecked(m_chat->toolsOn.get());
        m_note->setText(q(m_chat->toolsNote.get()));
    }
    const bool running = m_chat->running.get();
    m_send->setText(running ? "Stop" : "Ask");
    m_send->setToolTip(running ? "Stop the answer" : "Send the question (Return)");
    m_send->updateGeometry();
}

void ChatPanelBody::refreshModels()
{
    const auto& candidates = m_chat->candidates.get();
    m_models->setVisible(!candidates.empty());
    QMenu* menu = m_models->menu();
    menu->clear();
    if (candidates.empty())
        return;
    const QString first = q(candidates.front().second);
    m_models->setText(QFontMetrics(m_models->font()).elidedText(first, Qt::ElideMiddle, 150));
    for (const auto& [id, label] : candidates) {
        const QString shown = q(label) + (id == candidates.front().first ? QStringLiteral("  (answers first)") : QString());
        menu->addAction(shown, this, [chat = m_chat, id = id] { chat->prefer(id); });
    }
    menu->addSeparator();
    menu->addAction(QString::fromUtf8("AI models\u2026"), this, [app = m_app] {
        if (auto root = app.lock())
            root->page.set(Page::Models);
    });
}

LiveText::LiveText(QWidget* parent) : QTextEdit(parent)
{
    setObjectName(QStringLiteral("live"));
    setReadOnly(true);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    document()->setDocumentMargin(0);
    QFont face = font();
    face.setPixelSize(13);
    setFont(face);
    Theme::follow(*this, [this] {
        QPalette colours = palette();
        colours.setColor(QPalette::Base, Qt::transparent);
        colours.setColor(QPalette::Text, Theme::text());
        setPalette(colours);
    });
    viewport()->setAutoFillBackground(false);
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this](const QSizeF& size) {
                const QMargins margins = contentsMargins();
                setFixedHeight(static_cast<int>(std::ceil(size.height())) + margins.top() + margins.bottom());
            });
}

QString LiveText::paced(const QString& piece)
{
    // Whether a line may start at `c` after `previous` without cutting a character as seen:
    // never before a mark, a joiner, a skin tone, a tag or a vowel or final jamo, never after a
    // joiner, never inside a flag.
    const auto startsCharacter = [](char32_t previous, char32_t c) {
        const auto category = QChar::category(c);
        const bool regional = c >= 0x1F1E6 && c <= 0x1F1FF;
        return category != QChar::Mark_NonSpacing && category != QChar::Mark_SpacingCombining &&
               category != QChar::Mark_Enclosing && c != 0x200D && previous != 0x200D && !(c >= 0x1F3FB && c <= 0x1F3FF) &&
               !(c >= 0xE0000 && c <= 0xE007F) && !(c >= 0x1160 && c <= 0x11FF) &&
               !(regional && previous >= 0x1F1E6 && previous <= 0x1F1FF);
    };
    QString out;
    out.reserve(piece.size() + piece.size() / MaxRun + 1);
    for (const char32_t c : piece.toUcs4()) {
        if (c == U'\n') {
            m_run = 0;
        } else if (m_run >= MaxLine ||
                   (m_run >= MaxRun && ((m_previous == U' ' && c != U' ') ||
                                        (m_run >= MaxRun + RunSlack && startsCharacter(m_previous, c))))) {
            // Text where no character ends (marks alone, an endless joined chain) is cut anyway.
            out += QLatin1Char('\n');
            m_run = 0;
        }
        if (c != U'\n')
            ++m_run;
        m_previous = c;
        out += QString::fromUcs4(&c, 1);
    }
    return out;
}

void LiveText::show(const std::string& text)
{
    if (m_shownBytes == 0 || !text.starts_with(std::string_view(m_target).substr(0, m_shownBytes))) {
        m_shownBytes = 0;
        m_run = 0;
        m_previous = 0;
        setPlainText(QString());
    }
    m_target = text;
    appendSome();
}

void LiveText::resizeEvent(QResizeEvent* event)
{
    QTextEdit::resizeEvent(event);
    if (event->size().width() > 0 && event->size().width() != event->oldSize().width()) {
        m_placed = true;
        appendLater();
    }
}

void LiveText::appendLater()
{
    if (m_shownBytes < m_target.size() && !m_sliceQueued) {
        m_sliceQueued = true;
        later(this, [this] {
            m_sliceQueued = false;
            appendSome();
        });
    }
}

void LiveText::appendSome()
{
    // Until a layout has given it its width the text would be laid out again whole when it
    // comes: one piece only.
    if (!m_placed && m_shownBytes > 0)
        return;
    // Pieces until a slice of the turn is spent: the window answers between slices however
    // much is to be shown.
    const auto started = std::chrono::steady_clock::now();
    while (m_shownBytes < m_target.size() &&
           std::chrono::steady_clock::now() - started < std::chrono::milliseconds(SliceMs)) {
        size_t end = std::min(m_target.size(), m_shownBytes + PieceBytes);
        while (end < m_target.size() && (static_cast<unsigned char>(m_target[end]) & 0xC0) == 0x80)
            ++end;
        const std::string_view piece = std::string_view(m_target).substr(m_shownBytes, end - m_shownBytes);
        QTextCursor cursor(document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(paced(q(piece)));
        m_shownBytes += piece.size();
        if (!m_placed)
            return;
    }
    appendLater();
}

namespace {

QVBoxLayout* section(QVBoxLayout* into, QWidget* owner)
{
    auto* holder = new QWidget(owner);
    auto* rows = new QVBoxLayout(holder);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    into->addWidget(holder);
    return rows;
}

} // namespace

AnswerView::AnswerView(std::shared_ptr<ChatAnswer> answer, std::shared_ptr<ChatModel> chat, QWidget* parent)
    : QWidget(parent), m_answer(std::move(answer)), m_chat(std::move(chat))
{
    setObjectName(QStringLiteral("answer"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_tools = section(layout, this);
    m_proposals = section(layout, this);
    m_body = section(layout, this);
    m_meta = text("", 11.5, ThemeRole::Muted, this);
    m_meta->setObjectName(QStringLiteral("meta"));
    m_meta->setContentsMargins(0, 2, 0, 0);
    layout->addWidget(m_meta);
    m_notes = section(layout, this);
    m_observations.on(m_answer->toolLines, [this] { showToolLines(); });
    m_observations.on(m_answer->proposals, [this] { showProposals(); });
    m_observations.on(m_answer->meta, [this] { showMeta(); });
    m_observations.on(m_answer->notes, [this] { showNotes(); });
    // One answer's end sets both at once: the body is built again once for them.
    m_observations.on(m_answer->error, [this] { rebuildBodySoon(); });
    m_observations.on(m_answer->blocks, [this] { rebuildBodySoon(); });
    m_observations.on(m_answer->live, [this] { liveChanged(); });
    showToolLines();
    showProposals();
    showMeta();
    showNotes();
    rebuildBody();
}

void AnswerView::showToolLines()
{
    const auto& lines = m_answer->toolLines.get();
    if (lines.size() < m_toolLinesShown) {
        views::clear(m_tools);
        m_toolLinesShown = 0;
    }
    for (; m_toolLinesShown < lines.size(); ++m_toolLinesShown) {
        auto* label = text(QString::fromUtf8("\u00B7 ") + q(lines[m_toolLinesShown]), 11.5, ThemeRole::Muted, this);
        label->setContentsMargins(0, 0, 0, 3);
        m_tools->addWidget(label);
    }
}

void AnswerView::showProposals()
{
    const auto& proposals = m_answer->proposals.get();
    const bool grown = proposals.size() >= m_proposalsShown.size() &&
                       std::equal(m_proposalsShown.begin(), m_proposalsShown.end(), proposals.begin());
    if (!grown) {
        views::clear(m_proposals);
        m_proposalsShown.clear();
    }
    for (size_t at = m_proposalsShown.size(); at < proposals.size(); ++at) {
        m_proposals->addWidget(new ProposalBox(proposals[at], m_chat, this));
        m_proposalsShown.push_back(proposals[at]);
    }
}

void AnswerView::showMeta()
{
    m_meta->setText(q(m_answer->meta.get()));
    m_meta->setVisible(!m_answer->meta.get().empty());
}

void AnswerView::showNotes()
{
    views::clear(m_notes);
    for (const auto& note : m_answer->notes.get())
        m_notes->addWidget(text(q(note), 11.5, ThemeRole::Muted, this));
}

AnswerView::Body AnswerView::wantedBody() const
{
    if (m_answer->error.get())
        return Body::Error;
    if (!m_answer->blocks.get().empty())
        return Body::Parts;
    return m_answer->live.get().empty() ? Body::Empty : Body::Live;
}

void AnswerView::liveChanged()
{
    // While text streams in only the live label changes, and at most once a frame: a long
    // answer in small pieces would otherwise lay out the whole text for every piece.
    if (wantedBody() != Body::Live || m_bodyShown != Body::Live) {
        if (wantedBody() != m_bodyShown)
            rebuildBodySoon();
        return;
    }
    if (m_frameQueued || !m_liveLabel)
        return;
    m_frameQueued = true;
    // A frame that took long is followed by a longer pause, so the text never takes more
    // than about a quarter of the main thread however it grows.
    QTimer::singleShot(m_frameMs, this, [this] {
        m_frameQueued = false;
        if (!m_liveLabel || wantedBody() != Body::Live)
            return;
        const auto started = std::chrono::steady_clock::now();
        m_liveLabel->show(m_answer->live.get());
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        m_frameMs = std::max(FrameMs, static_cast<int>(3 * spent.count()));
    });
}

void AnswerView::rebuildBodySoon()
{
    if (m_rebuildQueued)
        return;
    m_rebuildQueued = true;
    later(this, [this] {
        m_rebuildQueued = false;
        rebuildBody();
    });
}

void AnswerView::rebuildBody()
{
    views::clear(m_body);
    m_liveLabel = nullptr;
    ++m_generation;
    m_bodyShown = wantedBody();
    // The widgets are made in order, as many a turn of the main loop as fit in a slice of it.
    std::vector<std::function<void()>> steps;
    const auto add = [&](std::function<QWidget*()> make) { steps.push_back([this, make] { m_body->addWidget(make()); }); };
    const auto prose = [this](const std::string& content) {
        auto* view = new LiveText(this);
        view->setContentsMargins(0, 2, 0, 6);
        view->show(content);
        return view;
    };
    if (m_bodyShown == Body::Error) {
        add([this, message = *m_answer->error.get()] { return selectable(text(q(message), 13, ThemeRole::Danger, this)); });
    } else if (m_bodyShown == Body::Parts) {
        const auto& blocks = m_answer->blocks.get();
        size_t boxes = 0;
        for (size_t at = 0; at < blocks.size(); ++at) {
            const auto& block = blocks[at];
            if (block.kind != ai::BlockKind::Prose && boxes == MaxBoxes) {
                // Past that many boxes the rest stands as the text it came as, in one view:
                // every box is laid out again with the list, and an answer's flood of them
                // would hold the window for minutes.
                std::string rest;
                for (size_t from = at; from < blocks.size(); ++from)
                    rest += (rest.empty() ? "" : "\n\n") +
                            (blocks[from].kind == ai::BlockKind::Command ? "```\n" + blocks[from].text + "\n```" : blocks[from].text);
                add([prose, rest] { return prose(rest); });
                break;
            }
            if (block.kind == ai::BlockKind::Prose) {
                add([prose, content = block.text] { return prose(content); });
            } else if (block.kind == ai::BlockKind::Command) {
                add([this, block] { return new CommandBox(block, m_answer, m_chat, this); });
                ++boxes;
            } else if (block.action) {
                add([this, action = *block.action] { return new ActionButton(action, m_answer, m_chat, this); });
                ++boxes;
            }
        }
    } else if (m_bodyShown == Body::Live) {
        steps.push_back([this] {
            m_liveLabel = new LiveText(this);
            m_liveLabel->show(m_answer->live.get());
            m_body->addWidget(m_liveLabel);
        });
    }
    m_steps = std::move(steps);
    m_nextStep = 0;
    buildSome();
}

void AnswerView::buildSome()
{
    // A widget made is cheap; its first layout, a later turn's, is not, and Qt queues work of its
    // own for each one laid out: a few widgets a turn, so no one turn lays out a flood of them.
    const auto started = std::chrono::steady_clock::now();
    for (size_t made = 0; m_nextStep < m_steps.size() && made < StepsPerTurn; ++made) {
        m_steps[m_nextStep++]();
        if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(SliceMs))
            break;
    }
    if (m_nextStep == m_steps.size()) {
        m_steps.clear();
        m_nextStep = 0;
        return;
    }
    later(this, [this, generation = m_generation] {
        if (generation == m_generation)
            buildSome();
    });
}

CommandBox::CommandBox(ai::AnswerBlock block, std::shared_ptr<ChatAnswer> answer, std::shared_ptr<ChatModel> chat,
                       QWidget* parent)
    : QWidget(parent), m_block(std::move(block)), m_answer(std::move(answer)), m_chat(std::move(chat))
{
    setObjectName(QStringLiteral("commandBox"));
    const auto [frame, layout] = framed(this);
    m_where = text(whereText(), 11, isRemote() ? ThemeRole::Accent : ThemeRole::Muted, frame);
    layout->addWidget(m_where);
    auto* command = selectable(text(q(m_block.text), 12.5, ThemeRole::Accent, frame));
    command->setObjectName(QStringLiteral("command"));
    command->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_command = command;
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(13);
    command->setFont(mono);
    layout->addWidget(command);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(4);
    buttons->addStretch(1);
    m_note = text("", 11.5, ThemeRole::Muted, frame, false);
    m_note->setObjectName(QStringLiteral("note"));
    m_note->hide();
    buttons->addWidget(m_note);
    const auto plain = [frame](const QString& label, const QString& help, ThemeRole color) {
        auto* button = clickOnly(new QPushButton(label, frame));
        button->setFlat(true);
        button->setToolTip(help);
        button->setCursor(Qt::PointingHandCursor);
        Theme::follow(*button, [button, color] {
            button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0 6px; color: %1; }")
                                      .arg(Theme::color(color).name()));
        });
        return button;
    };
    auto* copyButton = plain("Copy", "Copy the command", ThemeRole::Muted);
    copyButton->setObjectName(QStringLiteral("copy"));
    connect(copyButton, &QPushButton::clicked, this, [this] { copy(); });
    buttons->addWidget(copyButton);
    auto* insertButton = plain(insertLabel(),
                               isRemote() ? "Put this on the prompt of the session it was asked in. It is not run."
                                          : "Puts this on the prompt of a shell tab on this computer, opening one if "
                                            "needed. It is not run.",
                               ThemeRole::Accent);
    insertButton->setObjectName(QStringLiteral("insert"));
    connect(insertButton, &QPushButton::clicked, this, [this] { insert(); });
    buttons->addWidget(insertButton);
    m_insert = insertButton;
    layout->addLayout(buttons);
}

void CommandBox::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A wrapped label inside nested boxes is not always asked for its height at its final
    // width; the command must never lose a line.
    if (m_command && m_command->width() > 0)
        m_command->setMinimumHeight(m_command->heightForWidth(m_command->width()));
}

QString CommandBox::whereText() const
{
    if (!isRemote())
        return "Runs on this computer";
    return "Runs on " + q(m_answer->context.clientName.value_or("the connected client"));
}

QString CommandBox::insertLabel() const
{
    return isRemote() ? "Insert" : "Open local tab and insert";
}

std::string CommandBox::line() const
{
    const std::string target = m_block.target.value_or("local");
    return ai::AnswerParser::joinLines(m_block.text, target, m_answer->context.localShell);
}

void CommandBox::copy()
{
    QGuiApplication::clipboard()->clear();
    QGuiApplication::clipboard()->setText(q(line()));
}

void CommandBox::insert()
{
    const std::string joined = line();
    std::optional<std::string> note;
    if (isRemote()) {
        note = ChatModel::refusal(joined);
        const auto tab = m_answer->asked.lock();
        if (!note) {
            if (tab && tab->session() && tab->session()->state() == sessions::SessionState::Connected)
                tab->insertText(joined);
            else
                note = "That session is no longer connected.";
        }
        m_note->setText(q(note.value_or("")));
    } else {
        note = m_chat->insertLocal(joined);
        if (note)
            m_note->setText(q(*note));
    }
    m_note->setVisible(!m_note->text().isEmpty());
}

QString CommandBox::note() const
{
    return m_note->text();
}

ProposalBox::ProposalBox(std::shared_ptr<ChatProposal> proposal, std::shared_ptr<ChatModel> chat, QWidget* parent)
    : QWidget(parent), m_proposal(std::move(proposal)), m_chat(std::move(chat))
{
    setObjectName(QStringLiteral("proposal"));
    const auto [frame, layout] = framed(this);
    layout->addWidget(text("Suggested for " + q(m_proposal->label), 11, ThemeRole::Muted, frame));
    auto* command = selectable(text(q(m_proposal->command), 12.5, ThemeRole::Accent, frame));
    command->setObjectName(QStringLiteral("command"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(13);
    command->setFont(mono);
    layout->addWidget(command);
    auto* row = new QHBoxLayout;
    m_note = text(q(m_proposal->note), 11.5, ThemeRole::Muted, frame);
    m_note->setObjectName(QStringLiteral("note"));
    m_note->setVisible(!m_proposal->note.empty());
    row->addWidget(m_note, 1);
    auto* button = clickOnly(new QPushButton("Put on prompt", frame));
    button->setObjectName(QStringLiteral("putOnPrompt"));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip("Put this on the prompt of " + q(m_proposal->label) + ". It is not run.");
    Theme::follow(*button, [button] {
        button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0 6px; color: %1; }")
                                  .arg(Theme::color(ThemeRole::Accent).name()));
    });
    connect(button, &QPushButton::clicked, this, [this] { put(); });
    row->addWidget(button, 0, Qt::AlignRight | Qt::AlignTop);
    m_button = button;
    layout->addLayout(row);
}

void ProposalBox::put()
{
    m_note->setText(q(m_chat->putOnPrompt(*m_proposal)));
    m_note->setVisible(true);
}

QString ProposalBox::note() const
{
    return m_note->text();
}

ActionButton::ActionButton(ai::AssistantAction action, std::shared_ptr<ChatAnswer> answer, std::shared_ptr<ChatModel> chat,
                           QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 8);
    const auto look = ChatModel::describe(action);
    m_button = clickOnly(new StyledButton(q(look.label), CompactPrimaryStyle(), this));
    const bool enabled = !look.needsClient || answer->context.hasRemote();
    m_button->setEnabled(enabled);
    m_button->setToolTip(enabled ? q(look.help) : QStringLiteral("Connect to a client first."));
    connect(m_button, &QPushButton::clicked, this, [action, answer, chat] { chat->run(action, *answer); });
    layout->addWidget(m_button, 0, Qt::AlignLeft);
}

} // namespace ostrel::app

#include "Ostrel/Snippets/SnippetsPage.h"

#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/ViewText.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/Home/PageFrame.h"
#include "Ostrel/Settings/SettingsCenter.h"
#include "Ostrel/Snippets/SnippetDialogs.h"
#include "Ostrel/Snippets/SnippetForm.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Prompts.h"
#include "Ostrel/UI/WidgetSheet.h"

#include "OstrelAppCore/Workspace/Workspace.h"

#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QMenu>
#include <QScrollArea>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

QString q(const std::string& text)
{
    return views::q(text);
}

// One line of text, cut at its end with an ellipsis when the card is narrower.
class OneLine : public ThemedLabel {
public:
    OneLine(const QString& text, int pixelSize, ThemeColor color, bool monospaced)
        : ThemedLabel(QString(), pixelSize, Weight::Regular, std::move(color)), m_full(text)
    {
        if (monospaced) {
            QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            font.setPixelSize(pixelSize);
            setFont(font);
        }
        // Line breaks would make a second line; the command shows on one.
        m_full.replace('\n', ' ').replace('\r', ' ');
        setTextFormat(Qt::PlainText);
        setToolTip(text);
        setMinimumWidth(40);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setText(m_full);
    }
    const QString& full() const { return m_full; }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        ThemedLabel::resizeEvent(event);
        setText(fontMetrics().elidedText(m_full, Qt::ElideRight, width()));
    }

private:
    QString m_full;
};

} // namespace

SnippetsPage::SnippetsPage(std::shared_ptr<AppState> app, QWidget* parent) : QWidget(parent), m_app(std::move(app))
{
    m_new = new StyledButton("New snippet", CompactPrimaryStyle());
    connect(m_new, &QPushButton::clicked, this, [this] { edit(std::nullopt); });

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->viewport()->setAutoFillBackground(false);
    m_list = new QWidget;
    m_list->setAutoFillBackground(false);
    auto* outer = new QVBoxLayout(m_list);
    outer->setContentsMargins(24, 24, 24, 24);
    auto* column = new QWidget;
    column->setMaximumWidth(860);
    m_rows = new QVBoxLayout(column);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(8);
    outer->addWidget(column, 0, Qt::AlignLeft);
    outer->addStretch(1);
    scroll->setWidget(m_list);

    auto* frame = new PageFrame(
        "Snippets", "Write blanks as {{service}} or {{port:8080}}. Snippets also appear in autocomplete as you type.",
        m_new, scroll);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame);

    const auto changed = [this] { reload(); };
    m_watch.on(m_app->vaultVersion, changed);
    m_watch.on(m_app->workspace, changed);
    reload();
}

QList<QWidget*> SnippetsPage::cards() const
{
    QList<QWidget*> out;
    for (int i = 0; i < m_rows->count(); ++i)
        if (auto* widget = m_rows->itemAt(i)->widget(); widget && widget->objectName().startsWith("snippet:"))
            out << widget;
    return out;
}

void SnippetsPage::reload()
{
    while (auto* item = m_rows->takeAt(0)) {
        if (auto* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    const auto workspace = m_app->workspace.get();
    m_new->setEnabled(workspace != nullptr);
    const auto snippets = workspace ? workspace->snippets() : std::vector<data::SnippetRow>{};
    if (snippets.empty()) {
        auto* none = new ThemedLabel(empty, 13, Weight::Regular, ThemeRole::Muted);
        none->setObjectName("empty");
        m_rows->addWidget(none);
    }
    for (const auto& snippet : snippets)
        m_rows->addWidget(card(snippet));
}

QWidget* SnippetsPage::card(const data::SnippetRow& snippet)
{
    auto* content = new QWidget;
    content->setMinimumWidth(520);
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(3);
    auto* title = new QHBoxLayout;
    title->setSpacing(8);
    auto* name = new ThemedLabel(q(snippet.name), 13, Weight::Semibold, ThemeRole::Text);
    name->setTextFormat(Qt::PlainText);
    title->addWidget(name);
    if (snippet.shared)
        title->addWidget(new Pill("Shared", PillAccent::No));
    title->addStretch(1);
    lines->addLayout(title);
    auto* body = new OneLine(q(snippet.body), 12, ThemeRole::Accent, true);
    body->setObjectName("body");
    lines->addWidget(body);
    if (!snippet.description.empty()) {
        auto* description = new OneLine(q(snippet.description), 12, ThemeRole::Muted, false);
        description->setObjectName("description");
        lines->addWidget(description);
    }
    row->addLayout(lines, 1);
    auto* editButton = new StyledButton("Edit", CompactQuietStyle(Danger::No));
    editButton->setAccessibleName(q("Edit " + snippet.name));
    connect(editButton, &QPushButton::clicked, this, [this, snippet] { edit(snippet); });
    auto* useButton = new StyledButton("Use", CompactPrimaryStyle());
    useButton->setAccessibleName(q("Use " + snippet.name));
    connect(useButton, &QPushButton::clicked, this, [this, snippet] { use(snippet); });
    row->addWidget(editButton);
    row->addWidget(useButton);

    auto* card = new Card(ThemeRole::Line, 12, content);
    card->setObjectName(q("snippet:" + snippet.id.description()));
    card->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(card, &QWidget::customContextMenuRequested, this, [this, card, snippet](const QPoint& at) {
        QMenu menu;
        menu.addAction("Use", [this, snippet] { use(snippet); });
        menu.addAction("Edit\u2026", [this, snippet] { edit(snippet); });
        menu.addAction("Pin to favourites", [this, snippet] { pin(snippet); });
        menu.exec(card->mapToGlobal(at));
    });
    return card;
}

void SnippetsPage::contextMenuEvent(QContextMenuEvent* event)
{
    event->ignore();
}

void SnippetsPage::use(const data::SnippetRow& snippet)
{
    if (const auto center = m_app->settingsCenter())
        center->useSnippet(snippet.name, snippet.body);
}

void SnippetsPage::edit(const std::optional<data::SnippetRow>& snippet)
{
    m_app->sheet.set(AppSheet(std::make_shared<WidgetSheet>([app = m_app, snippet]() -> QWidget* {
        return new SnippetEditDialog(app, snippet);
    })));
}

void SnippetsPage::pin(const data::SnippetRow& snippet)
{
    const auto workspace = m_app->workspace.get();
    if (!workspace)
        return;
    try {
        SnippetForm::pin(*workspace, snippet);
    } catch (const std::exception& error) {
        Prompts::failed("Couldn't pin the snippet", error);
    }
}

} // namespace ostrel::app

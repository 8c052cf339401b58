#include "Ostrel/Assistant/SearchPalette.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Assistant/AssistantCenter.h"
#include "Ostrel/UI/Symbols.h"
#include "Ostrel/UI/Theme.h"
#include "Ostrel/UI/ViewText.h"

#include <cmath>

#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

namespace ostrel::app {

using views::q;

namespace {

constexpr int RowHeight = 45;
constexpr int MaxListHeight = 372;

const char* symbolOf(const core::SearchHit& hit)
{
    switch (hit.kind.index()) {
    case 0:
        return "rectangle.on.rectangle";
    case 1:
        return "server.rack";
    case 2:
        return "text.badge.plus";
    case 3:
        return "arrow.right.circle";
    default:
        return "sparkles";
    }
}

QLabel* label(const QString& content, double size, ThemeRole color, QWidget* parent)
{
    auto* out = new QLabel(content, parent);
    QFont font = out->font();
    font.setPixelSize(static_cast<int>(std::lround(size)));
    out->setFont(font);
    out->setTextFormat(Qt::PlainText);
    Theme::textColour(out, color);
    return out;
}

// One entry: the kind's symbol, the title over its detail; a click runs it.
class HitRow : public QWidget {
public:
    HitRow(const core::SearchHit& hit, bool highlighted, std::function<void()> run, QWidget* parent)
        : QWidget(parent), m_highlighted(highlighted), m_run(std::move(run))
    {
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(q(hit.title) + ", " + q(hit.detail));
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(10, 6, 10, 6);
        layout->setSpacing(10);
        auto* symbol = new SymbolView(symbolOf(hit), 15, ThemeRole::Accent, this);
        symbol->setFixedWidth(18);
        layout->addWidget(symbol);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(label(q(hit.title), 13, ThemeRole::Text, this));
        auto* detail = label("", 11.5, ThemeRole::Muted, this);
        detail->setText(detail->fontMetrics().elidedText(q(hit.detail), Qt::ElideRight, SearchPalette::Width - 90));
        texts->addWidget(detail);
        layout->addLayout(texts, 1);
        setFixedHeight(RowHeight - 1);
    }
    bool highlighted() const { return m_highlighted; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!m_highlighted)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::hover());
        painter.drawRoundedRect(rect(), 6, 6);
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_run();
    }

private:
    bool m_highlighted;
    std::function<void()> m_run;
};

} // namespace

SearchOverlay::SearchOverlay(const std::shared_ptr<AppState>& app, QWidget* parent)
    : QWidget(parent), m_center(app ? app->assistant() : nullptr)
{
    setObjectName(QStringLiteral("searchOverlay"));
    hide();
    if (!m_center)
        return;
    if (parent)
        parent->installEventFilter(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 70, 0, 0);
    m_palette = new SearchPalette(m_center, this);
    layout->addWidget(m_palette, 0, Qt::AlignTop | Qt::AlignHCenter);
    layout->addStretch(1);
    m_observations.on(m_center->searchShown, [this] { follow(); });
    m_observations.on(m_center->searchText, [this] {
        if (m_palette->field()->text().toStdString() != m_center->searchText.get())
            m_palette->field()->setText(q(m_center->searchText.get()));
    });
    follow();
}

void SearchOverlay::follow()
{
    if (!m_center->searchShown.get()) {
        hide();
        return;
    }
    m_palette->field()->setText(q(m_center->searchText.get()));
    if (parentWidget())
        setGeometry(parentWidget()->rect());
    show();
    raise();
    m_palette->shown();
}

bool SearchOverlay::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void SearchOverlay::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 64));
}

void SearchOverlay::mousePressEvent(QMouseEvent* event)
{
    // The dimming layer takes every click outside the palette.
    if (m_palette && !m_palette->geometry().contains(event->position().toPoint()))
        m_center->hideSearch();
}

SearchPalette::SearchPalette(std::shared_ptr<AssistantCenter> center, QWidget* parent)
    : QWidget(parent), m_center(std::move(center))
{
    setObjectName(QStringLiteral("searchPalette"));
    setFixedWidth(Width);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, 89));
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 10);
    setGraphicsEffect(shadow);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* search = new QWidget(this);
    search->setFixedHeight(44);
    auto* row = new QHBoxLayout(search);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(8);
    row->addWidget(new SymbolView("magnifyingglass", 15, ThemeRole::Muted, search));
    m_field = new QLineEdit(search);
    m_field->setObjectName(QStringLiteral("searchField"));
    m_field->setPlaceholderText(QString::fromUtf8("Search or ask anything\u2026"));
    m_field->setAccessibleName("Search or ask anything");
    m_field->setFrame(false);
    QFont font = m_field->font();
    font.setPixelSize(15);
    m_field->setFont(font);
    m_field->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    m_field->installEventFilter(this);
    connect(m_field, &QLineEdit::textEdited, this, [this](const QString& typed) {
        m_center->searchText.set(typed.toStdString());
        m_index = 0;
        redraw();
    });
    connect(m_field, &QLineEdit::returnPressed, this, [this] { submit(); });
    row->addWidget(m_field, 1);
    row->addWidget(label("esc", 11, ThemeRole::Faint, search));
    layout->addWidget(search);

    m_line = new QFrame(this);
    m_line->setFixedHeight(1);
    Theme::fill(m_line, ThemeRole::Line);
    layout->addWidget(m_line);

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("searchList"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    m_list = new QWidget;
    m_rowsLayout = new QVBoxLayout(m_list);
    m_rowsLayout->setContentsMargins(6, 6, 6, 6);
    m_rowsLayout->setSpacing(1);
    m_scroll->setWidget(m_list);
    layout->addWidget(m_scroll);
    redraw();
}

int SearchPalette::listHeight() const
{
    return m_rows.empty() ? 0 : std::min(MaxListHeight, RowHeight * static_cast<int>(m_rows.size()) + 12);
}

void SearchPalette::shown()
{
    m_field->setFocus();
    m_index = 0;
    redraw();
}

void SearchPalette::redraw()
{
    views::clear(m_rowsLayout);
    m_rows.clear();
    const auto hits = m_center->hits();
    for (size_t i = 0; i < hits.size(); ++i) {
        auto* hitRow = new HitRow(hits[i], static_cast<int>(i) == m_index,
                                  [center = m_center, hit = hits[i]] { center->run(hit); }, m_list);
        m_rowsLayout->addWidget(hitRow);
        m_rows.push_back(hitRow);
    }
    m_rowsLayout->addStretch(1);
    const bool any = !m_rows.empty();
    m_line->setVisible(any);
    m_scroll->setVisible(any);
    m_scroll->setFixedHeight(listHeight());
    adjustSize();
    update();
}

void SearchPalette::move(int by)
{
    const int n = rowCount();
    if (n == 0)
        return;
    m_index = ((m_index + by) % n + n) % n;
    redraw();
    if (m_index < rowCount())
        m_scroll->ensureWidgetVisible(row(m_index), 0, 0);
}

void SearchPalette::submit()
{
    const auto hits = m_center->hits();
    if (m_index >= 0 && m_index < static_cast<int>(hits.size()))
        m_center->run(hits[static_cast<size_t>(m_index)]);
}

bool SearchPalette::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_field && event->type() == QEvent::KeyPress) {
        switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_Down:
            move(1);
            return true;
        case Qt::Key_Up:
            move(-1);
            return true;
        case Qt::Key_Escape:
            m_center->hideSearch();
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SearchPalette::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Theme::panel());
    painter.setPen(QPen(Theme::line(), 1));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

} // namespace ostrel::app

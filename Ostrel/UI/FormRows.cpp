#include "Ostrel/UI/FormRows.h"

#include "Ostrel/UI/ViewText.h"
#include "Ostrel/UI/Theme.h"

#include <QPainter>
#include <QStandardItemModel>
#include <QWheelEvent>
#include <QStyleOptionComboBox>
#include <QVBoxLayout>

namespace ostrel::app {

Labeled::Labeled(const QString& title, QWidget* content, QWidget* parent)
    : QWidget(parent), m_caption(new ThemedLabel(title, 11, Weight::Medium, ThemeRole::Muted, this)), m_content(content)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    // The caption takes the content's width and wraps when it is longer, instead of being cut.
    m_caption->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_caption->setWordWrap(true);
    layout->addWidget(m_caption);
    if (content)
        layout->addWidget(content);
    setAccessibleName(title);
}

void Choice::fill(const std::vector<std::string>& labels, const std::vector<std::pair<size_t, std::string>>& headers)
{
    setMinimumHeight(34);
    // The wheel neither gives the focus nor picks without it (see wheelEvent).
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(4);
    for (size_t i = 0; i < labels.size(); ++i) {
        for (const auto& [before, title] : headers)
            if (before == i) {
                addItem(views::q(title));
                if (auto* items = qobject_cast<QStandardItemModel*>(model()))
                    items->item(count() - 1)->setFlags(Qt::NoItemFlags);
                m_itemOfRow.push_back(-1);
            }
        addItem(views::q(labels[i]));
        m_itemOfRow.push_back(static_cast<int>(i));
    }
    // Only a person's pick reaches the binding: activated is not sent for changes made here.
    QObject::connect(this, &QComboBox::activated, this, [this](int row) {
        if (row >= 0 && static_cast<size_t>(row) < m_itemOfRow.size() && m_itemOfRow[row] >= 0)
            pick(m_itemOfRow[row]);
        else
            refresh();
    });
    refresh();
}

int Choice::rowOf(int item) const
{
    for (size_t row = 0; row < m_itemOfRow.size(); ++row)
        if (m_itemOfRow[row] == item)
            return static_cast<int>(row);
    return -1;
}

void Choice::refresh()
{
    const int row = rowOf(m_find ? m_find() : -1);
    if (currentIndex() != row) {
        const QSignalBlocker quiet(this);
        setCurrentIndex(row);
    }
    update();
}

int Choice::shownItem() const
{
    const int row = currentIndex();
    return row >= 0 && static_cast<size_t>(row) < m_itemOfRow.size() ? m_itemOfRow[row] : -1;
}

void Choice::pick(int item)
{
    if (m_pick && item >= 0 && rowOf(item) >= 0)
        m_pick(item);
    // The model may keep another value than the one picked; show what it holds.
    refresh();
}

QStringList Choice::itemLabels() const
{
    QStringList out;
    for (size_t row = 0; row < m_itemOfRow.size(); ++row)
        if (m_itemOfRow[row] >= 0)
            out << itemText(static_cast<int>(row));
    return out;
}

// Drawn as the text fields are: a raised, outlined rounded box, the label at the leading
// edge and a chevron at the trailing one.
namespace {

// The closed menu as the forms draw it: a raised rounded box, the shown text (or the
// placeholder, muted) and a chevron.
void paintMenuBox(QComboBox& box)
{
    QPainter painter(&box);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(box.isEnabled() ? 1.0 : 0.5);
    painter.setPen(QPen(box.hasFocus() ? Theme::accent() : Theme::line(), 1.0));
    painter.setBrush(Theme::raised());
    painter.drawRoundedRect(QRectF(box.rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
    const QRect text = box.rect().adjusted(10, 0, -28, 0);
    const bool placeholder = box.currentIndex() < 0;
    painter.setPen(placeholder ? Theme::muted() : Theme::text());
    painter.setFont(box.font());
    painter.drawText(text, Qt::AlignLeading | Qt::AlignVCenter,
                     box.fontMetrics().elidedText(placeholder ? box.placeholderText() : box.currentText(), Qt::ElideRight,
                                                  text.width()));
    painter.setPen(QPen(Theme::muted(), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF c(box.width() - 16, box.height() / 2.0);
    painter.drawPolyline(QPolygonF{{c.x() - 4, c.y() - 2}, {c.x(), c.y() + 2}, {c.x() + 4, c.y() - 2}});
}

} // namespace

// Scrolling a form over its menus must not change them: only the menu that has the focus takes
// the wheel; otherwise the wheel scrolls what holds the menu.
void Choice::wheelEvent(QWheelEvent* event)
{
    if (hasFocus())
        QComboBox::wheelEvent(event);
    else
        event->ignore();
}

void Choice::paintEvent(QPaintEvent*)
{
    paintMenuBox(*this);
}

MenuBox::MenuBox(QWidget* parent) : QComboBox(parent)
{
    setMinimumHeight(34);
    setFocusPolicy(Qt::StrongFocus);
}

void MenuBox::wheelEvent(QWheelEvent* event)
{
    if (hasFocus())
        QComboBox::wheelEvent(event);
    else
        event->ignore();
}

void MenuBox::paintEvent(QPaintEvent*)
{
    paintMenuBox(*this);
}

TextButton::TextButton(const QString& text, int pixelSize, ThemeColor color, QWidget* parent)
    : QPushButton(text, parent), m_color(std::move(color))
{
    QFont f = font();
    f.setPixelSize(pixelSize);
    setFont(f);
    setFlat(true);
    setAutoDefault(false);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TextButton::setColor(ThemeColor color)
{
    m_color = std::move(color);
    update();
}

QSize TextButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 2, metrics.height() + 4};
}

void TextButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QColor ink = m_color.resolve();
    if (isDown())
        ink.setAlphaF(0.6f);
    painter.setPen(ink);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignLeading | Qt::AlignVCenter, text());
    if (hasFocus()) {
        painter.setPen(QPen(ink, 1.0, Qt::DotLine));
        painter.drawLine(0, height() - 1, fontMetrics().horizontalAdvance(text()), height() - 1);
    }
}

ThemedLabel* noteLabel(const QString& text, int pixelSize, ThemeColor color, QWidget* parent)
{
    auto* label = new ThemedLabel(text, pixelSize, Weight::Regular, std::move(color), parent);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

} // namespace ostrel::app

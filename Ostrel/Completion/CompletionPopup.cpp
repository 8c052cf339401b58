#include "Ostrel/Completion/CompletionPopup.h"

#include "Ostrel/UI/ViewText.h"
#include "Ostrel/UI/Symbols.h"
#include "Ostrel/UI/Theme.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include <algorithm>
#include <tuple>

namespace ostrel::app {

namespace {

// Sizes are points as the layout names them; a point is one device-independent pixel here.
QFont uiFont(double size, bool semibold = false)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(qRound(size));
    if (semibold)
        font.setWeight(QFont::DemiBold);
    return font;
}

QFont monoFont(double size, bool semibold = false)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(qRound(size));
    if (semibold)
        font.setWeight(QFont::DemiBold);
    return font;
}

QString q(const std::string& text) { return views::q(text); }

double lineHeight(const QFont& font) { return QFontMetricsF(font).height(); }

double textWidth(const QFont& font, const QString& text) { return QFontMetricsF(font).horizontalAdvance(text); }

double wrappedHeight(const QFont& font, const QString& text, double available)
{
    const QRectF box = QFontMetricsF(font).boundingRect(QRectF(0, 0, std::max(available, 1.0), 1e6),
                                                        Qt::TextWordWrap | Qt::AlignLeft, text);
    return box.height();
}

QColor tintOf(PopupTint tint) { return tint == PopupTint::accent ? Theme::accent() : Theme::muted(); }

constexpr double Outer = 4;   // padding of the whole box

} // namespace

struct CompletionPopup::Layout {
    double width = CompletionPopup::MinWidth;
    double height = 0;
    std::vector<QRectF> rows;
    QRectF more;          // the line under the rows that counts the paths left out; empty when none
    QRectF detail;        // empty when none is drawn
    QRectF hint;
    QRectF footer;
};

CompletionPopup::CompletionPopup(CompletionPopupModel& model, QWidget* parent) : QWidget(parent), m_model(model)
{
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setCursor(Qt::ArrowCursor);
    // The view may go before the model (Qt deletes it with the terminal view).
    m_model.observe([self = QPointer<CompletionPopup>(this)] {
        if (self) {
            self->updateGeometry();
            self->update();
        }
    });
}

CompletionPopup::Layout CompletionPopup::layout() const
{
    const QFont title = monoFont(12.5), description = uiFont(11.5), hint = uiFont(10.5), footer = uiFont(11.5);
    const QFont detailTitle = monoFont(12, true), detailLabel = uiFont(11), detailBody = uiFont(12),
                detailMore = uiFont(11.5);
    const auto& rows = m_model.rows.get();
    const QString footerText = q(m_model.footer.get());
    const QString moreText = q(m_model.more.get());
    const auto* selected = m_model.showsDetailBox() ? m_model.selected() : nullptr;

    // The ideal width of the content, then the box's width between its limits.
    double ideal = 0;
    for (const auto& row : rows) {
        const double titleWidth = std::min(textWidth(title, q(rowTitle(row))), double(MaxTitleWidth));
        const double descriptionWidth = textWidth(description, q(complete::toUtf8(row.description.value_or(u""))));
        ideal = std::max(ideal, 6 + 22 + titleWidth + 12 + descriptionWidth + 4 + 6);
    }
    if (!rows.empty())
        ideal = std::max(ideal, 16 + textWidth(hint, q(CompletionPopupModel::KeyHint)));
    if (!footerText.isEmpty())
        ideal = std::max(ideal, 16 + textWidth(footer, footerText));
    if (!moreText.isEmpty())
        ideal = std::max(ideal, 16 + textWidth(description, moreText));
    if (selected) {
        const double head = textWidth(detailTitle, q(rowTitle(*selected))) + 10
            + textWidth(detailLabel, q(kindLook(selected->kind).label));
        const double lines = std::max(textWidth(detailBody, q(detailDescription(*selected))),
                                      textWidth(detailMore, q(detailText(*selected))));
        ideal = std::max(ideal, 16 + std::max(head, lines));
    }
    Layout out;
    out.width = std::clamp(ideal + 2 * Outer, double(MinWidth), double(MaxWidth));
    const double inner = out.width - 2 * Outer;

    double y = Outer;
    const double rowHeight = std::max({lineHeight(title), lineHeight(description), lineHeight(uiFont(11))}) + 8;
    for (size_t i = 0; i < rows.size(); ++i) {
        out.rows.emplace_back(Outer, y, inner, rowHeight);
        y += rowHeight;
    }
    if (!moreText.isEmpty()) {
        const double h = 2 + lineHeight(description) + 2;
        out.more = QRectF(Outer, y, inner, h);
        y += h;
    }
    if (selected) {
        const double wrapWidth = inner - 16;
        double box = 6 + std::max(lineHeight(detailTitle), lineHeight(detailLabel));
        if (const QString text = q(detailDescription(*selected)); !text.isEmpty())
            box += 3 + wrappedHeight(detailBody, text, wrapWidth);
        if (const QString text = q(detailText(*selected)); !text.isEmpty())
            box += 3 + wrappedHeight(detailMore, text, wrapWidth);
        box += 6;
        y += 4;
        out.detail = QRectF(Outer, y, inner, box);
        y += box;
    }
    if (!rows.empty()) {
        const double h = 3 + lineHeight(hint) + 1;
        out.hint = QRectF(Outer, y, inner, h);
        y += h;
    }
    if (!footerText.isEmpty()) {
        const double h = 4 + wrappedHeight(footer, footerText, inner - 16) + 4;
        out.footer = QRectF(Outer, y, inner, h);
        y += h;
    }
    out.height = y + Outer;
    return out;
}

QSize CompletionPopup::sizeHint() const
{
    const Layout l = layout();
    return {qCeil(l.width), qCeil(l.height)};
}

std::vector<QRect> CompletionPopup::rowRects() const
{
    std::vector<QRect> out;
    for (const auto& row : layout().rows)
        out.push_back(row.toAlignedRect());
    return out;
}

void CompletionPopup::paintEvent(QPaintEvent*)
{
    const Layout l = layout();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath frame;
    frame.addRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), 8, 8);
    p.fillPath(frame, Theme::raised());
    p.setPen(QPen(Theme::line(), 1));
    p.drawPath(frame);

    const QFont title = monoFont(12.5), description = uiFont(11.5), icon = uiFont(11);
    const auto& rows = m_model.rows.get();
    for (size_t i = 0; i < l.rows.size(); ++i) {
        const QRectF r = l.rows[i];
        const auto& row = rows[i];
        if (static_cast<int64_t>(i) == m_model.index.get()) {
            QPainterPath highlight;
            highlight.addRoundedRect(r, 5, 5);
            p.fillPath(highlight, Theme::hover());
        }
        const KindLook& look = kindLook(row.kind);
        const QRectF content = r.adjusted(6, 4, -6, -4);
        p.setFont(icon);
        p.setPen(tintOf(look.tint));
        p.drawText(QRectF(content.left(), content.top(), 22, content.height()), Qt::AlignCenter,
                   symbolGlyph(look.symbol, icon));
        p.setFont(title);
        p.setPen(Theme::text());
        const QString titleText = QFontMetricsF(title).elidedText(q(rowTitle(row)), Qt::ElideRight, MaxTitleWidth);
        const double titleWidth = std::min(textWidth(title, titleText), double(MaxTitleWidth));
        const QRectF titleBox(content.left() + 22, content.top(), titleWidth + 1, content.height());
        p.drawText(titleBox, Qt::AlignLeft | Qt::AlignVCenter, titleText);
        const QRectF descriptionBox(titleBox.right() + 12, content.top(),
                                    std::max(0.0, content.right() - 4 - titleBox.right() - 12), content.height());
        p.setFont(description);
        p.setPen(Theme::muted());
        p.drawText(descriptionBox, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(description)
                       .elidedText(q(complete::toUtf8(row.description.value_or(u""))), Qt::ElideRight,
                                   descriptionBox.width()));
    }

    if (!l.more.isEmpty()) {
        p.setFont(description);
        p.setPen(Theme::muted());
        p.drawText(l.more.adjusted(8, 2, -8, -2), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(description).elidedText(q(m_model.more.get()), Qt::ElideRight, l.more.width() - 16));
    }
    if (!l.detail.isEmpty()) {
        const auto& row = *m_model.selected();
        QPainterPath box;
        box.addRoundedRect(l.detail, 5, 5);
        p.fillPath(box, Theme::bg());
        const QRectF inner = l.detail.adjusted(8, 6, -8, -6);
        const QFont head = monoFont(12, true), label = uiFont(11), body = uiFont(12), more = uiFont(11.5);
        const double headHeight = std::max(lineHeight(head), lineHeight(label));
        p.setFont(head);
        p.setPen(Theme::accent());
        const QString headText = q(rowTitle(row));
        p.drawText(QRectF(inner.left(), inner.top(), inner.width(), headHeight), Qt::AlignLeft | Qt::AlignVCenter,
                   headText);
        p.setFont(label);
        p.setPen(Theme::faint());
        p.drawText(QRectF(inner.left() + textWidth(head, headText) + 10, inner.top(), inner.width(), headHeight),
                   Qt::AlignLeft | Qt::AlignVCenter, q(kindLook(row.kind).label));
        double y = inner.top() + headHeight;
        for (const auto& [font, colour, text] :
             {std::tuple{body, Theme::text(), q(detailDescription(row))}, std::tuple{more, Theme::muted(), q(detailText(row))}}) {
            if (text.isEmpty())
                continue;
            y += 3;
            const double h = wrappedHeight(font, text, inner.width());
            p.setFont(font);
            p.setPen(colour);
            p.drawText(QRectF(inner.left(), y, inner.width(), h), Qt::TextWordWrap | Qt::AlignLeft, text);
            y += h;
        }
    }
    if (!l.hint.isEmpty()) {
        p.setFont(uiFont(10.5));
        p.setPen(Theme::faint());
        p.drawText(l.hint.adjusted(8, 3, -8, -1), Qt::AlignLeft | Qt::AlignVCenter, q(CompletionPopupModel::KeyHint));
    }
    if (!l.footer.isEmpty()) {
        p.setFont(uiFont(11.5));
        p.setPen(m_model.footerIsDanger.get() ? Theme::danger() : Theme::muted());
        p.drawText(l.footer.adjusted(8, 4, -8, -4), Qt::TextWordWrap | Qt::AlignLeft, q(m_model.footer.get()));
    }
}

void CompletionPopup::mousePressEvent(QMouseEvent* event)
{
    const auto rects = layout().rows;
    for (size_t i = 0; i < rects.size(); ++i)
        if (rects[i].contains(event->position())) {
            m_model.click(static_cast<int64_t>(i));
            return;
        }
}

} // namespace ostrel::app

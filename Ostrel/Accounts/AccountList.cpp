#include "Ostrel/Accounts/AccountList.h"

#include "Ostrel/Accounts/AccountWidgets.h"
#include "Ostrel/Accounts/AccountsModel.h"
#include "Ostrel/Accounts/ServiceLogo.h"
#include "Ostrel/UI/Symbols.h"
#include "Ostrel/UI/Theme.h"
#include "Ostrel/UI/ViewText.h"
#include "OstrelAppCore/Workspace/Workspace.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel::app {

namespace {

using core::AccountStatus;
using views::q;
using RowKind = AccountListRows::RowKind;

const char* spoken(AccountStatus status)
{
    switch (status) {
    case AccountStatus::NotTested: return "not tested";
    case AccountStatus::Checking: return "checking";
    case AccountStatus::Works: return "works";
    case AccountStatus::Failed: return "failed";
    }
    return "";
}

QFont sized(QFont font, int pixels, QFont::Weight weight)
{
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

constexpr int bottomPadding = 10;   // below the last row

// Headings, entries (logo, label, status dot) and the line for a search without matches.
class RowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        int height = 0;
        switch (static_cast<RowKind>(index.data(AccountListRows::KindRole).toInt())) {
        case RowKind::heading: height = 14 + QFontMetrics(sized(option.font, 11, QFont::DemiBold)).height() + 6; break;
        case RowKind::entry: height = 6 + 28 + 6; break;
        case RowKind::nothingMatches: height = 18 + QFontMetrics(sized(option.font, 13, QFont::Normal)).height() + 18; break;
        }
        if (index.row() == index.model()->rowCount() - 1)
            height += bottomPadding;
        return {300, height};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QRect r = option.rect.adjusted(6, 0, -6, 0);
        if (index.row() == index.model()->rowCount() - 1)
            r.setBottom(r.bottom() - bottomPadding);
        const auto kind = static_cast<RowKind>(index.data(AccountListRows::KindRole).toInt());
        if (kind == RowKind::heading) {
            painter->setFont(sized(option.font, 11, QFont::DemiBold));
            painter->setPen(Theme::color(ThemeRole::Faint));
            painter->drawText(r.adjusted(18, 14, -18, -6), Qt::AlignLeft | Qt::AlignVCenter, index.data().toString().toUpper());
        } else if (kind == RowKind::nothingMatches) {
            painter->setFont(sized(option.font, 13, QFont::Normal));
            painter->setPen(Theme::color(ThemeRole::Muted));
            painter->drawText(r.adjusted(18, 18, -18, -18), Qt::AlignLeft | Qt::AlignVCenter, index.data().toString());
        } else {
            paintEntry(*painter, r, option, index);
        }
        painter->restore();
    }

private:
    static void paintEntry(QPainter& painter, const QRect& r, const QStyleOptionViewItem& option, const QModelIndex& index)
    {
        const bool selected = index.data(AccountListRows::SelectedRole).toBool();
        if (selected) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(Theme::color(ThemeRole::Raised));
            painter.drawRoundedRect(QRectF(r), 8, 8);
            // The accent mark on the leading edge, a little outside the row.
            painter.setBrush(Theme::color(ThemeRole::Accent));
            painter.drawRoundedRect(QRectF(r.left() - 1 - 1.5, r.center().y() + 0.5 - 10, 3, 20), 1.5, 1.5);
        }
        const QRect content = r.adjusted(10, 6, -10, -6);
        const QRectF logo(content.left(), content.center().y() + 0.5 - 14, 28, 28);
        ServiceLogo::paint(painter, logo,
                           ServiceLogo::look(index.data(AccountListRows::LogoIdRole).toString().toStdString(),
                                             index.data(AccountListRows::LogoNameRole).toString().toStdString(), 28));
        const QRectF dot(content.right() + 1 - 8, content.center().y() + 0.5 - 4, 8, 8);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AccountDot::color(static_cast<AccountStatus>(index.data(AccountListRows::StatusRole).toInt())));
        painter.drawEllipse(dot);
        const QFont font = sized(option.font, 13, selected ? QFont::DemiBold : QFont::Normal);
        painter.setFont(font);
        painter.setPen(Theme::color(ThemeRole::Text));
        // The label ends in an ellipsis before the dot, at least 6 away from it.
        const int left = content.left() + 28 + 10;
        const int right = static_cast<int>(dot.left()) - 6;
        const QRect text(left, content.top(), std::max(0, right - left), content.height());
        painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetrics(font).elidedText(index.data().toString(), Qt::ElideRight, text.width()));
    }
};

// The rounded search bar: a magnifier and a frameless field.
class SearchBar : public QWidget {
public:
    explicit SearchBar(QLineEdit* field)
    {
        setFixedHeight(32);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(10, 0, 10, 0);
        row->setSpacing(6);
        row->addWidget(new SymbolView("magnifyingglass", 12, ThemeRole::Faint));
        row->addWidget(field, 1);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::color(ThemeRole::Line), 1));
        painter.setBrush(Theme::color(ThemeRole::Raised));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
};

} // namespace

void AccountListRows::show(const std::vector<core::AccountListGroup>& groups, const std::optional<std::string>& selected)
{
    beginResetModel();
    m_groups = groups;
    m_selected = selected;
    m_rows.clear();
    for (const auto& group : m_groups) {
        m_rows.push_back({RowKind::heading, group.name});
        for (const auto& item : group.items)
            m_rows.push_back({RowKind::entry, item.label, &item});
    }
    if (m_groups.empty())
        m_rows.push_back({RowKind::nothingMatches, "No account matches."});
    endResetModel();
}

int AccountListRows::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant AccountListRows::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const Row& row = m_rows[static_cast<size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole: return row.item ? outsideText(row.text) : q(row.text);
    case KindRole: return static_cast<int>(row.kind);
    default: break;
    }
    if (!row.item)
        return role == Qt::AccessibleTextRole ? QVariant(q(row.text)) : QVariant();
    const auto& item = *row.item;
    switch (role) {
    case KeyRole: return q(item.key);
    case ServiceRole: return q(item.serviceName);
    case LogoIdRole: return q(item.logoId);
    case LogoNameRole: return q(item.account ? item.serviceName : item.label);
    case StatusRole: return static_cast<int>(item.status);
    case SelectedRole: return m_selected && *m_selected == item.key;
    case Qt::AccessibleTextRole:
        return outsideText(item.label + ", " + item.serviceName + ", " + spoken(item.status));
    default: return {};
    }
}

Qt::ItemFlags AccountListRows::flags(const QModelIndex& index) const
{
    if (!index.isValid() || m_rows[static_cast<size_t>(index.row())].kind != RowKind::entry)
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

int AccountListRows::rowOf(const std::string& key) const
{
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].item && m_rows[i].item->key == key)
            return static_cast<int>(i);
    return -1;
}

AccountList::AccountList(std::shared_ptr<AccountsModel> model, QWidget* parent) : QWidget(parent), m_model(std::move(model))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_search = new QLineEdit;
    m_search->setFrame(false);
    m_search->setPlaceholderText(QStringLiteral("Search accounts"));
    m_search->setAccessibleName(QStringLiteral("Search accounts"));
    QFont field = m_search->font();
    field.setPixelSize(13);
    m_search->setFont(field);
    m_search->setStyleSheet(QStringLiteral("background: transparent"));
    m_search->setText(q(m_model->query.get()));
    m_search->installEventFilter(this);
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString& text) { m_model->query.set(text.toStdString()); });
    auto* bar = new QWidget;
    auto* around = new QVBoxLayout(bar);
    around->setContentsMargins(12, 12, 12, 4);
    around->addWidget(new SearchBar(m_search));
    column->addWidget(bar);

    m_rows = new AccountListRows(this);
    m_view = new QListView;
    m_view->setModel(m_rows);
    m_view->setItemDelegate(new RowDelegate(m_view));
    m_view->setFrameShape(QFrame::NoFrame);
    m_view->setSelectionMode(QAbstractItemView::SingleSelection);
    m_view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_view->setAttribute(Qt::WA_MacShowFocusRect, false);
    m_view->viewport()->setAutoFillBackground(false);
    m_view->setStyleSheet(QStringLiteral("QListView { background: transparent; outline: none; }"));
    m_view->installEventFilter(this);
    connect(m_view, &QListView::clicked, this, [this](const QModelIndex& index) {
        const QString key = index.data(AccountListRows::KeyRole).toString();
        if (key.isEmpty())
            return;
        m_view->setFocus();
        m_model->selection.set(key.toStdString());
    });
    column->addWidget(m_view, 1);
}

void AccountList::show(const std::vector<core::AccountListGroup>& groups, const std::optional<std::string>& selected)
{
    const int scroll = m_view->verticalScrollBar() ? m_view->verticalScrollBar()->value() : 0;
    const bool changed = selected != m_selected;
    m_groups = groups;
    m_selected = selected;
    m_rows->show(groups, selected);
    m_view->verticalScrollBar()->setValue(scroll);
    const int row = selected ? m_rows->rowOf(*selected) : -1;
    if (row >= 0) {
        // Assistive tools hear the selected row as selected.
        m_view->selectionModel()->setCurrentIndex(m_rows->index(row), QItemSelectionModel::ClearAndSelect);
        if (changed && m_shownOnce)
            m_view->scrollTo(m_rows->index(row), QAbstractItemView::EnsureVisible);
    } else {
        m_view->selectionModel()->clear();
    }
    m_shownOnce = true;
}

void AccountList::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::color(ThemeRole::Panel));
}

void AccountList::moveBy(int step)
{
    m_model->selection.set(core::AccountsLayout::move(m_selected, m_groups, step));
}

bool AccountList::act(core::AccountAction action)
{
    const auto account = m_model->account(m_selected);
    if (!account)
        return false;
    auto& workspace = m_model->workspace();
    const auto actions = core::AccountsLayout::actions(*account, workspace.accountSecret(*account), workspace.canUse(*account),
                                                       m_model->canEdit(*account));
    if (std::find(actions.begin(), actions.end(), action) == actions.end())
        return false;
    if (action == core::AccountAction::OpenShell)
        m_model->openShell(*account);
    else
        m_model->remove(*account);
    return true;
}

bool AccountList::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Down || key == Qt::Key_Up) {
        moveBy(key == Qt::Key_Down ? 1 : -1);
        return true;
    }
    if (watched != m_view)
        return QWidget::eventFilter(watched, event);
    if (key == Qt::Key_Return || key == Qt::Key_Enter)
        return act(core::AccountAction::OpenShell);
    if (key == Qt::Key_Delete || key == Qt::Key_Backspace)
        return act(core::AccountAction::Remove);
    return QWidget::eventFilter(watched, event);
}

} // namespace ostrel::app

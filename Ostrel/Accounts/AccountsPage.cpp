#include "Ostrel/Accounts/AccountsPage.h"

#include "Ostrel/Accounts/AccountDetail.h"
#include "Ostrel/Accounts/AccountList.h"
#include "Ostrel/Accounts/AccountWidgets.h"
#include "Ostrel/Accounts/AccountsModel.h"
#include "Ostrel/Home/PageFrame.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Theme.h"
#include "OstrelAppCore/Accounts/AccountsLayout.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>

namespace ostrel::app {

namespace {

// The rounded card round the list and the detail, clipping both to its corners.
class AccountsCard : public QWidget {
public:
    AccountsCard() { setAttribute(Qt::WA_OpaquePaintEvent, false); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::color(ThemeRole::Bg));
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
    }
    void resizeEvent(QResizeEvent*) override
    {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 12, 12);
        setMask(QRegion(shape.toFillPolygon().toPolygon()));
    }
};

// The card's outline, drawn over its children.
class CardOutline : public QWidget {
public:
    explicit CardOutline(QWidget* card) : QWidget(card)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        card->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize) {
            setGeometry(static_cast<QWidget*>(watched)->rect());
            raise();
        }
        return false;
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::color(ThemeRole::Line), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    }
};

} // namespace

AccountsPage::AccountsPage(std::shared_ptr<AccountsModel> model, QWidget* parent) : QWidget(parent), m_model(std::move(model))
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    if (!m_model) {
        auto* body = new QWidget;
        auto* column = new QVBoxLayout(body);
        column->setContentsMargins(24, 24, 24, 24);
        column->addWidget(detailText(QStringLiteral("Open your vault to see your accounts."), 13, Weight::Regular,
                                     ThemeRole::Muted));
        column->addStretch(1);
        outer->addWidget(new PageFrame(QStringLiteral("Accounts"), QString(), nullptr, body));
        return;
    }
    m_add = new StyledButton(QStringLiteral("Add account"), PrimaryButtonStyle());
    m_add->setFixedWidth(130);
    m_add->setToolTip(QStringLiteral("Add a git host, a cloud service login or an MCP connector"));
    connect(m_add, &QPushButton::clicked, this, [this] { m_model->pickType(); });

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 16, 24, 16);
    column->setSpacing(10);
    m_note = detailText(QString(), 12.5, Weight::Regular, ThemeRole::Muted);
    column->addWidget(m_note);

    auto* card = new AccountsCard;
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_list = new AccountList(m_model);
    m_list->setFixedWidth(300);
    row->addWidget(m_list);
    row->addWidget(new Rule(Qt::Vertical));
    m_detail = new AccountDetailPane(m_model);
    row->addWidget(m_detail, 1);
    new CardOutline(card);
    column->addWidget(card, 1);
    outer->addWidget(new PageFrame(QStringLiteral("Accounts"), QString(), m_add, body));

    // Changes are gathered and drawn once, after the call that made them: a click in the list
    // must not rebuild the list inside its own signal.
    auto later = [this] {
        if (m_redrawQueued)
            return;
        m_redrawQueued = true;
        QMetaObject::invokeMethod(this, [this] {
            m_redrawQueued = false;
            redraw();
        }, Qt::QueuedConnection);
    };
    auto watch = [this, later](auto& published) {
        const uint64_t id = published.observe(later);
        m_unobserve.push_back([&published, id] { published.removeObserver(id); });
    };
    watch(m_model->note);
    watch(m_model->noteIsError);
    watch(m_model->version);
    watch(m_model->installedGitHosts);
    watch(m_model->gitHosts);
    watch(m_model->busy);
    watch(m_model->results);
    watch(m_model->usage);
    watch(m_model->selection);
    watch(m_model->query);
    redraw();
}

AccountsPage::~AccountsPage()
{
    for (const auto& remove : m_unobserve)
        remove();
}

void AccountsPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_model)
        return;
    m_model->refresh();
    m_shown = std::make_shared<int>(0);
    m_model->autoCheck({}, std::weak_ptr<void>(m_shown));
}

void AccountsPage::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_shown.reset();
}

void AccountsPage::redraw()
{
    const QString note = outsideText(m_model->note.get());
    m_note->setText(note);
    m_note->setColor(m_model->noteIsError.get() ? ThemeRole::Danger : ThemeRole::Muted);
    m_note->setAccessibleName(note);
    m_note->setVisible(!note.isEmpty());

    const auto groups = m_model->groups();
    const auto selected = core::AccountsLayout::keepSelection(m_model->selection.get(), groups);
    m_list->show(groups, selected);
    m_detail->show(selected);
}

} // namespace ostrel::app

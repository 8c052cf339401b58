#include "Ostrel/Transfer/TransferPage.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Files/FileListView.h"
#include "Ostrel/Files/IconButton.h"
#include "Ostrel/HostTransfer/HostTransferMenus.h"
#include "Ostrel/Home/PageFrame.h"
#include "Ostrel/Transfer/TransferModel.h"
#include "Ostrel/Transfer/TransferService.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/FormRows.h"
#include "Ostrel/UI/Symbols.h"
#include "Ostrel/UI/Theme.h"
#include "Ostrel/UI/ViewText.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

// The bottom bar's ground, painted from the theme so it follows a change of light or dark.
class PanelGround : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Theme::panel()); }
};

using views::q;

// One side: the place picker over the side's file list.
QWidget* pane(const std::shared_ptr<TransferModel>& model, const std::shared_ptr<TransferModel::Side>& side,
              const QString& title)
{
    auto* widget = new QWidget;
    widget->setMinimumSize(0, 0);
    widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    ChoiceItems<std::optional<data::Guid>> items;
    for (const auto& place : model->places())
        items.emplace_back(place.label, place.client);
    const std::weak_ptr<TransferModel> weakModel = model;
    const std::weak_ptr<TransferModel::Side> weakSide = side;
    Binding<std::optional<data::Guid>> binding{
        [weakSide] {
            const auto held = weakSide.lock();
            return held ? held->choice.get() : std::nullopt;
        },
        [weakModel, weakSide](std::optional<data::Guid> value) {
            const auto held = weakSide.lock();
            const auto owner = weakModel.lock();
            if (!held || !owner)
                return;
            held->choice.set(value);
            owner->open(*held);
        }};
    auto* picker = new Choice(binding, std::move(items));
    picker->setAccessibleName(title + QStringLiteral(": place"));
    auto* pickerRow = new QWidget;
    auto* pickerLayout = new QHBoxLayout(pickerRow);
    pickerLayout->setContentsMargins(8, 8, 8, 0);
    pickerLayout->addWidget(picker);
    column->addWidget(pickerRow);
    auto* newFolder = new IconButton("folder.badge.plus", "New folder", std::nullopt, [list = side->list] { list->newFolder(); });
    column->addWidget(new FileListView(side->list, newFolder), 1);
    return widget;
}

} // namespace

CopyButton::CopyButton(const std::string& icon, const std::string& help, ThemeRole tint, QWidget* parent)
    : QPushButton(parent), m_tint(tint)
{
    QFont font = this->font();
    font.setPixelSize(17);
    font.setWeight(QFont::Medium);
    setFont(font);
    m_glyph = symbolGlyph(icon, font);
    setToolTip(q(help));
    setAccessibleName(q(help));
    setFixedSize(44, 40);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

void CopyButton::setOpacity(double opacity)
{
    m_opacity = opacity;
    update();
}

void CopyButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(m_opacity);
    QPainterPath ground;
    ground.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(ground, Theme::raised());
    painter.setPen(Theme::color(m_tint));
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, m_glyph);
}

TransferBrowser::TransferBrowser(std::shared_ptr<TransferModel> model, QWidget* parent)
    : QWidget(parent), m_model(std::move(model))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* panes = new QHBoxLayout;
    panes->setSpacing(0);
    panes->addWidget(pane(m_model, m_model->left, QStringLiteral("Left side")), 1);
    panes->addWidget(new Rule(Qt::Vertical));
    auto* middle = new QWidget;
    middle->setFixedWidth(64);
    auto* buttons = new QVBoxLayout(middle);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    buttons->addStretch(1);
    m_toRight = new CopyButton("arrow.right", "Copy selected to the right (F5)", ThemeRole::Accent);
    m_toRight->setShortcut(QKeySequence(Qt::Key_F5));
    m_toLeft = new CopyButton("arrow.left", "Copy selected to the left (F6)", ThemeRole::Accent);
    m_toLeft->setShortcut(QKeySequence(Qt::Key_F6));
    m_cancel = new CopyButton("xmark", "Cancel the copy", ThemeRole::Danger);
    for (auto* button : {m_toRight, m_toLeft, m_cancel})
        buttons->addWidget(button, 0, Qt::AlignHCenter);
    buttons->addStretch(1);
    panes->addWidget(middle);
    panes->addWidget(new Rule(Qt::Vertical));
    panes->addWidget(pane(m_model, m_model->right, QStringLiteral("Right side")), 1);
    column->addLayout(panes, 1);
    column->addWidget(new Rule(Qt::Horizontal));

    auto* bar = new PanelGround;
    auto* barLayout = new QVBoxLayout(bar);
    barLayout->setContentsMargins(14, 8, 14, 10);
    barLayout->setSpacing(6);
    m_direct = new QCheckBox(QStringLiteral("Direct host to host (faster for big copies; the source host must be able to "
                                            "sign in to the other one by itself)"));
    QFont small = m_direct->font();
    small.setPixelSize(12);
    m_direct->setFont(small);
    barLayout->addWidget(m_direct);
    m_status = new QLabel;
    m_status->setTextFormat(Qt::PlainText);
    m_status->setObjectName(QStringLiteral("transferStatus"));
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont statusFont = m_status->font();
    statusFont.setPixelSize(13);
    m_status->setFont(statusFont);
    // At most two lines.
    m_status->setMaximumHeight(QFontMetrics(statusFont).lineSpacing() * 2 + 2);
    barLayout->addWidget(m_status);
    column->addWidget(bar);

    const std::weak_ptr<TransferModel> weak = m_model;
    connect(m_toRight, &QPushButton::clicked, this, [weak] {
        if (const auto held = weak.lock())
            held->copy(*held->left, *held->right);
    });
    connect(m_toLeft, &QPushButton::clicked, this, [weak] {
        if (const auto held = weak.lock())
            held->copy(*held->right, *held->left);
    });
    connect(m_cancel, &QPushButton::clicked, this, [weak] {
        if (const auto held = weak.lock())
            held->cancel();
    });
    connect(m_direct, &QCheckBox::toggled, this, [weak](bool on) {
        if (const auto held = weak.lock(); held && held->direct.get() != on)
            held->direct.set(on);
    });
    const auto changed = [this, alive = QPointer<QWidget>(this)] {
        if (alive)
            refresh();
    };
    m_observers[0] = m_model->status.observe(changed);
    m_observers[1] = m_model->statusIsError.observe(changed);
    m_observers[2] = m_model->busy.observe(changed);
    m_observers[3] = m_model->direct.observe(changed);
    refresh();
}

TransferBrowser::~TransferBrowser()
{
    m_model->status.removeObserver(m_observers[0]);
    m_model->statusIsError.removeObserver(m_observers[1]);
    m_model->busy.removeObserver(m_observers[2]);
    m_model->direct.removeObserver(m_observers[3]);
}

void TransferBrowser::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_model->openIfNeeded();
}

void TransferBrowser::refresh()
{
    const bool busy = m_model->busy.get();
    for (auto* button : {m_toRight, m_toLeft}) {
        button->setEnabled(!busy);
        button->setOpacity(busy ? 0.4 : 1.0);
    }
    m_cancel->setVisible(busy);
    m_direct->setChecked(m_model->direct.get());
    m_status->setText(q(m_model->status.get()));
    Theme::textColour(m_status, m_model->statusIsError.get() ? ThemeRole::Danger : ThemeRole::Muted);
}

TransferPage::TransferPage(WindowHost& host, QWidget* parent) : QWidget(parent), m_host(host), m_app(host.root())
{
    auto* actions = new QWidget;
    auto* row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // Drawn like the other pages' header actions.
    auto* move = new StyledButton(QStringLiteral("Move hosts"), CompactQuietStyle(Danger::No));
    move->setToolTip(QStringLiteral("Take your saved hosts to another device as a file or a QR code. Passwords and keys "
                                    "never travel."));
    move->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (m_app)
        move->setMenu(HostTransferMenus::transferPageMenu(*m_app, move));
    auto* import = new StyledButton(QStringLiteral("Import clients\u2026"), CompactQuietStyle(Danger::No));
    import->setToolTip(QStringLiteral("Import from PuTTY or ~/.ssh/config"));
    connect(import, &QPushButton::clicked, this, [this] { m_host.importClients(); });
    row->addWidget(move, 0, Qt::AlignVCenter);
    row->addWidget(import, 0, Qt::AlignVCenter);

    m_content = new QWidget;
    auto* contentLayout = new QVBoxLayout(m_content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new PageFrame(QStringLiteral("Transfer"),
                                    QStringLiteral("Copy files between two hosts, or between a host and this computer."),
                                    actions, m_content));
    const auto service = m_app ? TransferFeature::transfer(*m_app) : nullptr;
    m_service = service;
    if (service)
        m_modelObserver = service->model.observe([this, alive = QPointer<QWidget>(this)] {
            if (alive)
                QMetaObject::invokeMethod(this, [this] { showBrowser(); }, Qt::QueuedConnection);
        });
    showBrowser();
}

TransferPage::~TransferPage()
{
    if (const auto service = m_service.lock())
        service->model.removeObserver(m_modelObserver);
}

void TransferPage::showBrowser()
{
    const auto service = m_service.lock();
    const auto model = service ? service->model.get() : nullptr;
    if (m_browser && model && m_browser->model() == model)
        return;
    views::clear(m_content->layout());
    m_browser = nullptr;
    if (!model) {
        auto* note = new ThemedLabel(QStringLiteral("Sign in to transfer files."), 13, Weight::Regular, ThemeRole::Muted);
        note->setContentsMargins(24, 24, 24, 24);
        m_content->layout()->addWidget(note);
        static_cast<QVBoxLayout*>(m_content->layout())->addStretch(1);
        return;
    }
    m_browser = new TransferBrowser(model);
    m_content->layout()->addWidget(m_browser);
}

} // namespace ostrel::app

#include "Ostrel/Accounts/AccountsPage.h"

#include "Ostrel/Accounts/AccountsModel.h"
#include "Ostrel/Home/PageFrame.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Theme.h"
#include "Ostrel/UI/ViewText.h"
#include "OstrelAppCore/Accounts/AccountsLayout.h"
#include "OstrelAppCore/Workspace/Workspace.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMetaObject>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>

namespace ostrel::app {

namespace {

using core::AccountAction;
using core::AccountStatus;
using views::q;

constexpr int KeyRole = Qt::UserRole;
constexpr int StatusRole = Qt::UserRole + 1;
constexpr int HeaderRole = Qt::UserRole + 2;
constexpr int ServiceRole = Qt::UserRole + 3;

// Text that came from outside (labels of shared accounts, hosts, tool output) is shown as
// plain text, with control and direction-override characters made visible.
QString plain(const std::string& text)
{
    QString out = q(text);
    for (auto& c : out) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != '\n') || u == 0x7F || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069))
            c = QChar(0xFFFD);
    }
    return out;
}

ThemedLabel* textLabel(const QString& text, int size, Weight weight, ThemeColor color)
{
    auto* label = new ThemedLabel(text, size, weight, color);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QColor dotColor(AccountStatus status)
{
    switch (status) {
    case AccountStatus::Works: return QColor(0x2E, 0xA0, 0x43);
    case AccountStatus::Failed: return Theme::color(ThemeRole::Danger);
    case AccountStatus::Checking: return QColor(0xE0, 0xA0, 0x20);
    case AccountStatus::NotTested: break;
    }
    return Theme::color(ThemeRole::Faint);
}

// One row: label over service name, and the status dot; group titles as small headings.
class AccountRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override
    {
        return QSize(280, index.data(HeaderRole).toBool() ? 26 : 44);
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        painter->save();
        const QRect r = option.rect.adjusted(12, 0, -12, 0);
        if (index.data(HeaderRole).toBool()) {
            QFont font = option.font;
            font.setPixelSize(11);
            font.setWeight(QFont::DemiBold);
            painter->setFont(font);
            painter->setPen(Theme::color(ThemeRole::Muted));
            painter->drawText(r.adjusted(0, 8, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, index.data().toString().toUpper());
            painter->restore();
            return;
        }
        if (option.state & QStyle::State_Selected)
            painter->fillRect(option.rect, Theme::color(ThemeRole::AccentWash));
        QFont font = option.font;
        font.setPixelSize(13);
        painter->setFont(font);
        painter->setPen(Theme::color(ThemeRole::Text));
        painter->drawText(r.adjusted(0, 4, -18, -r.height() / 2), Qt::AlignLeft | Qt::AlignVCenter,
                          painter->fontMetrics().elidedText(index.data().toString(), Qt::ElideRight, r.width() - 18));
        font.setPixelSize(11);
        painter->setFont(font);
        painter->setPen(Theme::color(ThemeRole::Muted));
        painter->drawText(r.adjusted(0, r.height() / 2, -18, -4), Qt::AlignLeft | Qt::AlignVCenter,
                          index.data(ServiceRole).toString());
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(dotColor(static_cast<AccountStatus>(index.data(StatusRole).toInt())));
        painter->drawEllipse(QPoint(r.right() - 4, r.center().y()), 4, 4);
        painter->restore();
    }
};

const char* actionTitle(AccountAction action)
{
    switch (action) {
    case AccountAction::TestLogin: return "Test login";
    case AccountAction::OpenShell: return "Open shell";
    case AccountAction::UseInRepository: return "Use in repository\u2026";
    case AccountAction::CopyPublicKey: return "Copy public key";
    case AccountAction::Edit: return "Edit";
    case AccountAction::Remove: return "Remove";
    }
    return "";
}

} // namespace

AccountsPage::AccountsPage(std::shared_ptr<AccountsModel> model, QWidget* parent) : QWidget(parent), m_model(std::move(model))
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    if (!m_model) {
        auto* body = new QWidget;
        auto* column = new QVBoxLayout(body);
        column->setContentsMargins(24, 24, 24, 24);
        column->addWidget(textLabel(QStringLiteral("Open your vault to see your accounts."), 13, Weight::Regular, ThemeRole::Muted));
        column->addStretch(1);
        outer->addWidget(new PageFrame(QStringLiteral("Accounts"), QString(), nullptr, body));
        return;
    }
    auto* add = new QPushButton(QStringLiteral("Add account"));
    add->setFixedWidth(130);
    add->setToolTip(QStringLiteral("Add a git host, a cloud service login or an MCP connector"));
    connect(add, &QPushButton::clicked, this, [this] { m_model->pickType(); });

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 16, 24, 16);
    column->setSpacing(10);
    m_note = textLabel(QString(), 12, Weight::Regular, ThemeRole::Muted);
    column->addWidget(m_note);

    auto* card = new QWidget;
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* left = new QWidget;
    left->setFixedWidth(300);
    auto* leftColumn = new QVBoxLayout(left);
    leftColumn->setContentsMargins(8, 8, 8, 8);
    m_search = new QLineEdit;
    m_search->setPlaceholderText(QStringLiteral("Search accounts"));
    m_search->installEventFilter(this);
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString& text) { m_model->query.set(text.toStdString()); });
    leftColumn->addWidget(m_search);
    m_list = new QListWidget;
    m_list->setItemDelegate(new AccountRowDelegate(m_list));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->installEventFilter(this);
    connect(m_list, &QListWidget::currentRowChanged, this, [this](int current) {
        if (m_reloading || current < 0)
            return;
        const auto key = m_list->item(current)->data(KeyRole).toString().toStdString();
        if (!key.empty())
            m_model->selection.set(key);
    });
    leftColumn->addWidget(m_list, 1);
    row->addWidget(left);
    row->addWidget(new Rule(Qt::Vertical));
    m_detail = new QWidget;
    m_detailLayout = new QVBoxLayout(m_detail);
    m_detailLayout->setContentsMargins(20, 16, 20, 16);
    m_detailLayout->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    row->addWidget(m_detail, 1);
    column->addWidget(card, 1);
    outer->addWidget(new PageFrame(QStringLiteral("Accounts"), QString(), add, body));

    // Changes are gathered and shown once, after the call that made them (a selection made
    // in the list must not rebuild the list inside its own signal).
    auto later = [this] {
        if (m_reloadQueued)
            return;
        m_reloadQueued = true;
        QMetaObject::invokeMethod(this, [this] {
            m_reloadQueued = false;
            reload();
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
    watch(m_model->selection);
    watch(m_model->query);
    reload();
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

bool AccountsPage::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress && m_model) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const auto groups = m_model->groups();
        if (key->key() == Qt::Key_Down || key->key() == Qt::Key_Up) {
            m_model->selection.set(core::AccountsLayout::move(core::AccountsLayout::keepSelection(m_model->selection.get(), groups),
                                                              groups, key->key() == Qt::Key_Down ? 1 : -1));
            return true;
        }
        const auto account = m_model->account(core::AccountsLayout::keepSelection(m_model->selection.get(), groups));
        if (account && watched == m_list && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Delete)) {
            const auto actions = core::AccountsLayout::actions(*account, m_model->vault().accountSecret(*account),
                                                               m_model->vault().canUse(*account), m_model->canEdit(*account));
            const auto wanted = key->key() == Qt::Key_Return ? AccountAction::TestLogin : AccountAction::Remove;
            if (std::find(actions.begin(), actions.end(), wanted) != actions.end()) {
                if (wanted == AccountAction::TestLogin)
                    m_model->test(*account);
                else
                    m_model->remove(*account);
            }
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void AccountsPage::reload()
{
    if (!m_model)
        return;
    m_note->setText(plain(m_model->note.get()));
    m_note->setColor(m_model->noteIsError.get() ? ThemeRole::Danger : ThemeRole::Muted);
    m_note->setVisible(!m_model->note.get().empty());
    m_note->setAccessibleName(m_note->text());

    const auto groups = m_model->groups();
    const auto selected = core::AccountsLayout::keepSelection(m_model->selection.get(), groups);
    m_reloading = true;
    m_list->clear();
    int selectedRow = -1;
    for (const auto& group : groups) {
        auto* header = new QListWidgetItem(q(group.name));
        header->setData(HeaderRole, true);
        header->setFlags(Qt::NoItemFlags);
        m_list->addItem(header);
        for (const auto& item : group.items) {
            auto* entry = new QListWidgetItem(plain(item.label));
            entry->setData(KeyRole, q(item.key));
            entry->setData(ServiceRole, q(item.serviceName));
            entry->setData(StatusRole, static_cast<int>(item.status));
            entry->setData(Qt::AccessibleTextRole, plain(item.label + ", " + item.serviceName));
            m_list->addItem(entry);
            if (selected && item.key == *selected)
                selectedRow = m_list->count() - 1;
        }
    }
    if (selectedRow >= 0) {
        m_list->setCurrentRow(selectedRow);
        m_list->scrollToItem(m_list->item(selectedRow));
    }
    m_reloading = false;
    showDetail();
}

void AccountsPage::showDetail()
{
    views::clear(m_detailLayout);
    const auto groups = m_model->groups();
    const auto key = core::AccountsLayout::keepSelection(m_model->selection.get(), groups);
    auto addButton = [this](const QString& title, bool enabled, std::function<void()> run) {
        auto* button = new QPushButton(title);
        button->setEnabled(enabled);
        connect(button, &QPushButton::clicked, this, [run = std::move(run)] { run(); });
        return button;
    };
    if (!key) {
        m_detailLayout->addWidget(textLabel(QStringLiteral("Select an account, or add one."), 13, Weight::Regular, ThemeRole::Muted));
        m_detailLayout->addWidget(addButton(QStringLiteral("Add account"), true, [this] { m_model->pickType(); }));
        return;
    }
    const auto& keys = core::AccountsLayout::thisMacKeys;
    if (std::find(keys.begin(), keys.end(), *key) != keys.end()) {
        const auto mac = m_model->thisMac();
        const auto detail = core::AccountsLayout::macDetail(*key, mac);
        m_detailLayout->addWidget(textLabel(q(detail.title), 17, Weight::Semibold, ThemeRole::Text));
        m_detailLayout->addWidget(textLabel(q(core::AccountsLayout::macStatusText(*key, mac)), 12, Weight::Regular, ThemeRole::Muted));
        m_detailLayout->addWidget(
            textLabel(plain(detail.text), 13, Weight::Regular, detail.problem ? ThemeRole::Danger : ThemeRole::Text));
        if (detail.button) {
            const bool removing = *detail.button == "Remove";
            const bool isSsh = *key == core::AccountsLayout::sshKey;
            const bool enabled = detail.buttonEnabled && !(!isSsh && m_model->busy.get());
            m_detailLayout->addWidget(addButton(q(*detail.button), enabled, [this, removing, isSsh] {
                if (isSsh)
                    removing ? m_model->removeSsh() : m_model->setUpSsh();
                else
                    removing ? m_model->removeGit() : m_model->setUpGit();
            }));
        }
        return;
    }
    const auto account = m_model->account(key);
    if (!account)
        return;
    auto& vault = m_model->vault();
    const auto secret = vault.accountSecret(*account);
    m_detailLayout->addWidget(textLabel(plain(account->label), 17, Weight::Semibold, ThemeRole::Text));
    m_detailLayout->addWidget(textLabel(plain(core::AccountSummary::subtitle(*account)), 12, Weight::Regular, ThemeRole::Muted));
    const auto results = m_model->checkInfos();
    const auto found = results.find(account->id);
    m_detailLayout->addWidget(textLabel(
        q(core::AccountsLayout::statusLine(found == results.end() ? std::nullopt : std::optional(found->second), core::Clock::now())),
        12, Weight::Regular, ThemeRole::Muted));
    if (found != results.end() && found->second.ok == false)
        m_detailLayout->addWidget(textLabel(plain(found->second.message), 12, Weight::Regular, ThemeRole::Danger));
    if (!vault.canUse(*account) && account->credentialId)
        m_detailLayout->addWidget(textLabel(QStringLiteral("This login's secrets aren't in this computer's vault."), 12,
                                            Weight::Regular, ThemeRole::Danger));
    const auto tool = core::AccountChecks::installableTool(*account);
    const auto* row = core::CliTools::toolFor(account->service);
    const std::optional<bool> installed = row ? std::optional(!tool.has_value()) : std::nullopt;
    const auto lastAi = core::AccountsLayout::lastAiUse(vault.auditEntries(), account->label);
    const auto aliasOf = [model = m_model](const data::AccountRow& a) { return model->aliasOf(a); };
    for (const auto& line : core::AccountsLayout::rows(*account, secret, installed, std::nullopt, lastAi, core::Clock::now(), aliasOf)) {
        auto* pair = new QWidget;
        auto* items = new QHBoxLayout(pair);
        items->setContentsMargins(0, 0, 0, 0);
        auto* name = textLabel(q(line.label), 12, Weight::Medium, ThemeRole::Muted);
        name->setFixedWidth(130);
        items->addWidget(name);
        auto* value = textLabel(plain(line.value), 12, Weight::Regular, ThemeRole::Text);
        if (line.mono)
            value->setFont(QFont(QStringLiteral("monospace")));
        items->addWidget(value, 1);
        if (line.installTool)
            items->addWidget(addButton(QStringLiteral("Install"), true, [this, a = *account] { m_model->install(a); }));
        m_detailLayout->addWidget(pair);
    }
    if (core::AccountsLayout::isLive(*account))
        m_detailLayout->addWidget(textLabel(q(core::AccountsLayout::liveWarning), 12, Weight::Medium, QColor(0xC0, 0x80, 0x00)));
    auto* buttons = new QWidget;
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 8, 0, 0);
    for (const auto action : core::AccountsLayout::actions(*account, secret, vault.canUse(*account), m_model->canEdit(*account))) {
        buttonRow->addWidget(addButton(q(actionTitle(action)), !(action == AccountAction::TestLogin && m_model->busy.get()),
                                       [this, action, a = *account] {
                                           switch (action) {
                                           case AccountAction::TestLogin: m_model->test(a); break;
                                           case AccountAction::OpenShell: m_model->openShell(a); break;
                                           case AccountAction::UseInRepository: m_model->useInRepository(a); break;
                                           case AccountAction::CopyPublicKey:
                                               QApplication::clipboard()->setText(q(a.publicKey.value_or("")));
                                               break;
                                           case AccountAction::Edit: m_model->editGit(a); break;
                                           case AccountAction::Remove: m_model->remove(a); break;
                                           }
                                       }));
    }
    buttonRow->addStretch(1);
    m_detailLayout->addWidget(buttons);
}

} // namespace ostrel::app

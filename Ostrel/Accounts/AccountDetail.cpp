#include "Ostrel/Accounts/AccountDetail.h"

#include "Ostrel/Accounts/AccountWidgets.h"
#include "Ostrel/Accounts/AccountsModel.h"
#include "Ostrel/Accounts/ServiceLogo.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/FlowRow.h"
#include "Ostrel/UI/Pasteboard.h"
#include "Ostrel/UI/Theme.h"
#include "Ostrel/UI/ViewText.h"
#include "OstrelAppCore/Accounts/AccountsService.h"
#include "OstrelAppCore/Accounts/CheckDiagnosis.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelData/ServiceCatalog.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel::app {

namespace {

using core::AccountAction;
using core::AccountStatus;
using views::q;

// The amber of a live key's warning.
QColor amber(double opacity = 1)
{
    return QColor::fromRgbF(0.99f, 0.83f, 0.3f, static_cast<float>(opacity));
}

class StatusDot : public QWidget {
public:
    explicit StatusDot(ThemeColor color) : m_color(std::move(color)) { setFixedSize(8, 8); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_color.resolve());
        painter.drawEllipse(QRectF(rect()));
    }

private:
    ThemeColor m_color;
};

// A rounded box filled and outlined, its content inset.
class Box : public QWidget {
public:
    Box(std::function<QColor()> fill, std::function<QColor()> line, double radius)
        : m_fill(std::move(fill)), m_line(std::move(line)), m_radius(radius)
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(m_line(), 1));
        painter.setBrush(m_fill());
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), m_radius, m_radius);
    }

private:
    std::function<QColor()> m_fill;
    std::function<QColor()> m_line;
    double m_radius;
};

QVBoxLayout* stackOf(QWidget* widget, int spacing)
{
    auto* stack = new QVBoxLayout(widget);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(spacing);
    return stack;
}

QHBoxLayout* rowOf(int spacing)
{
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    return row;
}

ThemeColor statusColor(std::optional<AccountStatus> kind)
{
    if (kind == AccountStatus::Failed)
        return ThemeRole::Danger;
    if (kind == AccountStatus::Works)
        return AccountDot::green();
    return ThemeRole::Muted;
}

StyledButton* styled(const QString& title, ButtonStyle style, const QString& help = {})
{
    auto* button = new StyledButton(title, style);
    if (!help.isEmpty())
        button->setToolTip(help);
    return button;
}

QWidget* emptyState(const std::shared_ptr<AccountsModel>& model)
{
    auto* view = new QWidget;
    auto* stack = stackOf(view, 10);
    stack->addWidget(detailText(QStringLiteral("No accounts yet"), 22, Weight::Semibold, ThemeRole::Text));
    stack->addWidget(detailText(QStringLiteral("Add a login for a git host, a cloud service or an MCP connector. Ostrel "
                                               "keeps it encrypted on this computer, checks that it works, and opens a "
                                               "shell already signed in with one click."),
                                13, Weight::Regular, ThemeRole::Muted));
    stack->addSpacing(6);
    auto* add = styled(QStringLiteral("Add account"), PrimaryButtonStyle());
    add->setFixedWidth(130);
    QObject::connect(add, &QPushButton::clicked, view, [weak = std::weak_ptr(model)] {
        if (const auto m = weak.lock())
            m->pickType();
    });
    stack->addWidget(add);
    return view;
}

} // namespace

AccountDetail::AccountDetail(data::AccountRow a, std::shared_ptr<AccountsModel> model, QWidget* parent)
    : QWidget(parent), m_account(std::move(a)), m_model(std::move(model))
{
    auto& workspace = m_model->workspace();
    const auto& account = m_account;
    const auto secret = workspace.accountSecret(account);
    const bool canUse = workspace.canUse(account);
    const auto infos = m_model->checkInfos();
    const auto found = infos.find(account.id);
    const std::optional<core::AccountCheckInfo> info =
        found == infos.end() ? std::nullopt : std::optional(found->second);
    std::optional<bool> cliInstalled;
    if (const auto* tool = core::CliTools::toolFor(account.service))
        cliInstalled = core::CliTools::findDir(*tool, std::nullopt).has_value();
    const auto usages = m_model->usage.get();
    const auto usage = usages.find(account.id);
    const auto lastAi = core::AccountsLayout::lastAiUse(workspace.auditEntries(), account.label);
    const auto now = core::Clock::now();
    const auto aliasOf = [model = m_model](const data::AccountRow& row) { return model->aliasOf(row); };
    const auto rows = core::AccountsLayout::rows(account, secret, cliInstalled,
                                                 usage == usages.end() ? std::nullopt : std::optional(usage->second),
                                                 lastAi, now, aliasOf);
    const auto actions = core::AccountsLayout::actions(account, secret, canUse, m_model->canEdit(account));

    auto* stack = stackOf(this, 18);

    // Header: the logo beside the label, the service's name and the pills.
    auto* header = rowOf(16);
    const std::string logoId = data::ServiceCatalog::isGit(account.service)
                                   ? (BrandIcons::find(account.service) ? account.service : std::string("git"))
                                   : account.service;
    const std::string serviceName = data::ServiceCatalog::nameOf(account.service);
    header->addWidget(new ServiceLogo(logoId, serviceName, 56));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(5);
    titles->addWidget(detailText(outsideText(account.label), 22, Weight::Semibold, ThemeRole::Text));
    auto* under = rowOf(6);
    auto* name = detailText(q(serviceName), 13, Weight::Regular, ThemeRole::Muted);
    name->setWordWrap(false);
    under->addWidget(name);
    if (const auto mode = data::ServiceCatalog::modeLabel(account.mode.value_or("")))
        under->addWidget(new AccountPill(q(*mode).toUpper(), account.mode == data::ServiceCatalog::liveMode));
    under->addWidget(account.shared ? new AccountPill(QStringLiteral("Shared"), true)
                                    : new AccountPill(QStringLiteral("Personal"), false));
    under->addStretch(1);
    titles->addLayout(under);
    header->addLayout(titles, 1);
    stack->addLayout(header);

    // Whether the login last worked.
    if (info || core::AccountChecks::hasCheck(account)) {
        const auto kind = info ? std::optional(core::AccountsLayout::status(info)) : std::nullopt;
        auto* line = detailText(q(core::AccountsLayout::statusLine(info, now)), 13, Weight::Semibold, statusColor(kind));
        line->setToolTip(info ? outsideText(core::CheckDiagnosis::oneLine(info->message)) : QString());
        stack->addWidget(line);
    }
    if (info && info->ok == false)
        stack->addWidget(new FailureBox(info->message));
    if (account.credentialId && !canUse)
        stack->addWidget(detailText(
            QStringLiteral("Its saved login isn't in this computer's vault. Edit the account to enter it again."), 12.5,
            Weight::Regular, ThemeRole::Danger));

    stack->addWidget(detailsBox(rows));

    if (core::AccountsLayout::isLive(account)) {
        auto* box = new Box([] { return amber(0.1); }, [] { return amber(0.4); }, 10);
        auto* inside = stackOf(box, 0);
        inside->setContentsMargins(14, 10, 14, 10);
        inside->addWidget(detailText(q(core::AccountsLayout::liveWarning), 13, Weight::Regular, amber()));
        stack->addWidget(box);
    }

    auto* buttons = new QWidget;
    auto* flow = new FlowRow(8, buttons);
    for (const auto action : actions)
        flow->addWidget(button(action));
    stack->addWidget(buttons);
}

QWidget* AccountDetail::detailsBox(const std::vector<core::AccountDetailRow>& rows)
{
    auto* box = new Box([] { return Theme::color(ThemeRole::Raised); }, [] { return Theme::color(ThemeRole::Line); }, 12);
    auto* lines = stackOf(box, 10);
    lines->setContentsMargins(16, 16, 16, 16);
    const auto tool = core::AccountChecks::installableTool(m_account);
    for (const auto& row : rows) {
        auto* line = rowOf(16);
        auto* label = detailText(q(row.label), 13, Weight::Regular, ThemeRole::Muted);
        label->setFixedWidth(180);
        line->addWidget(label, 0, Qt::AlignTop);
        auto* value = detailText(outsideText(row.value), row.mono ? 12.5 : 13, row.mono ? Weight::Regular : Weight::Medium,
                                 ThemeRole::Text);
        if (row.mono) {
            QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            mono.setPixelSize(13);
            value->setFont(mono);
        }
        line->addWidget(value, 1, Qt::AlignTop);
        if (row.installTool && tool) {
            auto* install = styled(QStringLiteral("Install ") + q(tool->cli), CompactQuietStyle(Danger::No),
                                   QStringLiteral("This login's command-line tool isn't on this computer. Ostrel can "
                                                  "install it for you."));
            install->setEnabled(!m_model->busy.get());
            connect(install, &QPushButton::clicked, this, [model = m_model, a = m_account] { model->install(a); });
            line->addWidget(install, 0, Qt::AlignTop);
        }
        lines->addLayout(line);
    }
    return box;
}

StyledButton* AccountDetail::button(AccountAction action)
{
    const bool mcp = m_account.service == data::ServiceCatalog::mcp;
    StyledButton* button = nullptr;
    switch (action) {
    case AccountAction::TestLogin:
        button = styled(QStringLiteral("Test login"), CompactQuietStyle(Danger::No),
                        mcp ? QStringLiteral("Asks the server to introduce itself.")
                            : QStringLiteral("Asks the service whether this login works."));
        button->setEnabled(!m_model->busy.get());
        break;
    case AccountAction::OpenShell:
        button = styled(QStringLiteral("Open shell with it"), CompactPrimaryStyle(),
                        QStringLiteral("Opens a shell tab on this computer with this login's variables set, for that "
                                       "tab only."));
        break;
    case AccountAction::UseInRepository:
        button = styled(QStringLiteral("Use in a repository\u2026"), CompactQuietStyle(Danger::No),
                        QStringLiteral("Sets this account's commit name and email in a repository folder."));
        break;
    case AccountAction::CopyPublicKey:
        button = styled(QStringLiteral("Copy public key"), CompactQuietStyle(Danger::No));
        break;
    case AccountAction::Edit: button = styled(QStringLiteral("Edit"), CompactQuietStyle(Danger::No)); break;
    case AccountAction::Remove: {
        auto style = GhostButtonStyle(Danger::Yes);
        style.height = 30;
        button = styled(QStringLiteral("Remove"), style);
        break;
    }
    }
    connect(button, &QPushButton::clicked, this, [model = m_model, a = m_account, action] {
        switch (action) {
        case AccountAction::TestLogin: model->test(a); break;
        case AccountAction::OpenShell: model->openShell(a); break;
        case AccountAction::UseInRepository: model->useInRepository(a); break;
        case AccountAction::CopyPublicKey:
            if (!a.publicKey)
                return;
            Pasteboard::copy(*a.publicKey);
            model->noteIsError.set(false);
            model->note.set("Public key copied.");
            break;
        case AccountAction::Edit: model->editGit(a); break;
        case AccountAction::Remove: model->remove(a); break;
        }
    });
    return button;
}

ThisMacDetailView::ThisMacDetailView(std::string key, std::shared_ptr<AccountsModel> model, QWidget* parent)
    : QWidget(parent), m_key(std::move(key)), m_model(std::move(model))
{
    const auto mac = m_model->thisMac();
    const auto detail = core::AccountsLayout::macDetail(m_key, mac);
    const bool git = m_key == core::AccountsLayout::gitKey;
    auto* stack = stackOf(this, 18);

    auto* header = rowOf(16);
    header->addWidget(new ServiceLogo(m_key, detail.title, 56));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(detailText(q(detail.title), 22, Weight::Semibold, ThemeRole::Text));
    const ThemeColor color = AccountDot::themeColor(core::AccountsLayout::macStatusKind(m_key, mac));
    auto* status = rowOf(6);
    status->addWidget(new StatusDot(color));
    auto* statusText = detailText(q(core::AccountsLayout::macStatusText(m_key, mac)), 13, Weight::Semibold, color);
    statusText->setWordWrap(false);
    status->addWidget(statusText);
    status->addStretch(1);
    titles->addLayout(status);
    header->addLayout(titles, 1);
    stack->addLayout(header);

    stack->addWidget(detailText(outsideText(detail.text), 13, Weight::Regular,
                                detail.problem ? ThemeRole::Danger : ThemeRole::Muted));
    const auto& credentialError = m_model->service().credentialError;
    if (git && credentialError && !mac.gitHosts.empty())
        stack->addWidget(detailText(outsideText(*credentialError), 12.5, Weight::Regular, ThemeRole::Danger));
    if (detail.button) {
        auto* button = styled(q(*detail.button), CompactQuietStyle(Danger::No));
        button->setAccessibleName(q(*detail.button + " " + detail.title));
        button->setEnabled(detail.buttonEnabled && !(git && m_model->busy.get()));
        connect(button, &QPushButton::clicked, this, [this] { run(); });
        stack->addWidget(button, 0, Qt::AlignLeft);
    }
}

void ThisMacDetailView::run()
{
    const auto mac = m_model->thisMac();
    if (m_key == core::AccountsLayout::sshKey)
        mac.sshOn ? m_model->removeSsh() : m_model->setUpSsh();
    else if (m_key == core::AccountsLayout::gitKey)
        mac.gitOn() ? m_model->removeGit() : m_model->setUpGit();
}

AccountDetailPane::AccountDetailPane(std::shared_ptr<AccountsModel> model, QWidget* parent)
    : QScrollArea(parent), m_model(std::move(model))
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget;
    body->setAutoFillBackground(false);
    m_stack = new QVBoxLayout(body);
    m_stack->setContentsMargins(32, 28, 32, 28);
    m_stack->setSpacing(0);
    setWidget(body);
    viewport()->setAutoFillBackground(false);
}

void AccountDetailPane::show(const std::optional<std::string>& selected)
{
    views::clear(m_stack);
    const auto& keys = core::AccountsLayout::thisMacKeys;
    if (const auto account = m_model->account(selected))
        m_content = new AccountDetail(*account, m_model);
    else if (selected && std::find(keys.begin(), keys.end(), *selected) != keys.end())
        m_content = new ThisMacDetailView(*selected, m_model);
    else
        m_content = emptyState(m_model);
    // As wide as the column, up to 760, at its leading edge. No alignment flag: one would size
    // the content to its own hint, and wrapped texts would be cut to their narrowest width.
    m_content->setMaximumWidth(760);
    m_content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_stack->addWidget(m_content);
    m_stack->addStretch(1);
    // At once, not on the next turn of the event loop: the pane never shows empty between two
    // drawings.
    m_content->setVisible(true);
}

} // namespace ostrel::app

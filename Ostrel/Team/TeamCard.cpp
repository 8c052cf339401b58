#include "Ostrel/Team/TeamCard.h"

#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/ViewText.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/Team/TeamModel.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Team/TeamServices.h"
#include "OstrelAppCore/Team/TeamSummary.h"

#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"

#include <QHBoxLayout>
#include <QMetaObject>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

// Policy sentences hold the administrators' own words (rule subjects, role names): plain, and
// with any misleading character shown as U+FFFD.
ThemedLabel* line(const std::string& text, int size, Weight weight, ThemeColor color)
{
    auto* label = new ThemedLabel(views::outsideText(text), size, weight, color);
    label->setWordWrap(true);
    return label;
}

std::string statusLine(core::TeamServices& services)
{
    const auto& policy = *services.policy();
    std::string out = core::TeamSummary::refreshedText(policy.lastFetched(), policy.now());
    if (const auto held = policy.policy())
        out += " Policy version " + std::to_string(held->ai.version) + ".";
    if (const int64_t waiting = services.audit()->pending(); waiting > 0)
        out += " " + std::to_string(waiting) + " audit entr" + (waiting == 1 ? "y" : "ies") + " waiting to be sent.";
    return out;
}

constexpr std::string_view UnmanagedText =
    "Your organisation hasn't set any rules yet, so it manages nothing on this computer. Once an administrator sets "
    "them, Refresh now fetches them.";

QWidget* heading(const char* text)
{
    auto* label = line(text, 11, Weight::Semibold, ThemeRole::Faint);
    label->setContentsMargins(0, 14, 0, 2);
    return label;
}

} // namespace

TeamSettings::TeamSettings(AppState& app, QWidget* parent)
    : QWidget(parent), m_app(app.weak_from_this()), m_team(app.team())
{
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(8);
    if (m_team)
        m_observer = m_team->changes.observe([this, alive = std::weak_ptr<bool>(m_alive)] {
            // Announced from wherever the change came; drawn once the current event is done.
            QMetaObject::invokeMethod(this, [this, alive] {
                if (!alive.expired())
                    rebuild();
            }, Qt::QueuedConnection);
        });
    rebuild();
}

TeamSettings::~TeamSettings()
{
    *m_alive = false;
    if (m_team)
        m_team->changes.removeObserver(m_observer);
}

void TeamSettings::rebuild()
{
    while (QLayoutItem* item = m_column->takeAt(0)) {
        if (QWidget* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    const auto app = m_app.lock();
    if (!m_team || !app) {
        setVisible(false);
        return;
    }
    auto& services = *m_team->services;
    const auto& policy = *services.policy();
    const auto state = policy.state();
    const auto error = policy.lastError();
    // Nothing at all is known yet of the organisation's policy on this computer. An organisation
    // that was asked and sets nothing keeps the card, so the person can fetch its first rules
    // at once instead of at the next poll.
    const bool unmanaged = !policy.isManaged() && policy.lastFetched() && !error;
    if (state == core::TeamState::Unknown && !error && !unmanaged) {
        setVisible(false);
        return;
    }
    setVisible(true);
    auto* header = new SectionHeader(QStringLiteral("Team"));
    header->setObjectName(QStringLiteral("team"));
    m_column->addWidget(header);

    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(4);
    const auto& org = app->session ? app->session->org() : std::nullopt;
    auto* orgName = line("Your organisation", 16, Weight::Semibold, ThemeRole::Text);
    orgName->setObjectName(QStringLiteral("teamOrg"));
    if (org)
        views::showName(orgName, org->name);
    rows->addWidget(orgName);
    rows->addWidget(line(unmanaged ? std::string(UnmanagedText) : core::TeamSummary::stateText(state), 13,
                         Weight::Regular, ThemeRole::Muted));
    const auto held = policy.policy();
    if (held && state == core::TeamState::Active) {
        rows->addWidget(line("Your role: " + core::TeamSummary::roleText(*held), 13, Weight::Regular, ThemeRole::Muted));
        rows->addWidget(heading("WHAT YOUR ORGANISATION SETS"));
        for (const auto& sentence : core::TeamSummary::policyLines(*held))
            rows->addWidget(line("\u2022  " + sentence, 13, Weight::Regular, ThemeRole::Text));
        rows->addWidget(heading("WHAT YOUR ORGANISATION CAN SEE"));
        rows->addWidget(line(core::TeamSummary::whatTheyCanSee(), 13, Weight::Regular, ThemeRole::Muted));
    }
    auto* status = line(statusLine(services), 13, Weight::Regular, ThemeRole::Muted);
    status->setObjectName(QStringLiteral("teamStatus"));
    status->setContentsMargins(0, 10, 0, 0);
    rows->addWidget(status);
    if (error) {
        auto* failure = line(*error, 13, Weight::Regular, ThemeRole::Danger);
        failure->setObjectName(QStringLiteral("teamError"));
        rows->addWidget(failure);
    }
    auto* refresh = new StyledButton(QStringLiteral("Refresh now"), CompactQuietStyle(Danger::No));
    refresh->setAccessibleName(QStringLiteral("Refresh the organisation's policy now"));
    QObject::connect(refresh, &QPushButton::clicked, refresh, [team = std::weak_ptr<TeamModel>(m_team)] {
        if (const auto model = team.lock())
            model->refresh();
    });
    auto* leave = new StyledButton(QStringLiteral("Leave organisation…"), CompactQuietStyle(Danger::Yes));
    leave->setObjectName(QStringLiteral("leaveOrg"));
    QObject::connect(leave, &QPushButton::clicked, leave, [weak = m_app] { leaveOrganisation(weak); });
    auto* buttons = new QWidget;
    auto* line = new QHBoxLayout(buttons);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    line->addWidget(refresh);
    line->addWidget(leave);
    line->addStretch(1);
    rows->addSpacing(8);
    rows->addWidget(buttons);
    m_column->addWidget(new Card(ThemeRole::Line, 14, content));
}

void TeamSettings::leaveOrganisation(const std::weak_ptr<AppState>& weak)
{
    const auto app = weak.lock();
    if (!app || !app->session)
        return;
    // The sign-in may name no organisation while this computer still holds one's policy: that
    // one is left, by its id.
    const auto team = app->team();
    const auto hub = team ? team->services : nullptr;
    const auto& org = app->session->org();
    if (!org && !hub)
        return;
    const data::Guid orgId = org ? org->id : hub->orgId();
    const std::string name = org ? views::shownName(org->name).toStdString() : std::string("your organisation");
    if (!Prompts::confirm("Leave " + name + "?",
                          "You stop being a member of " + name + ": its policy, session recording and shared items no "
                          "longer apply to you, and only a new invitation brings you back. Ostrel then signs you out.",
                          "Leave", Destructive::Yes))
        return;
    platform::TaskPool::shared().post([weak, session = app->session, hub, orgId, name] {
        std::optional<std::string> failure;
        try {
            session->leaveOrg(orgId);
            // The person's own leaving is what ends the policy held here.
            if (hub && hub->orgId() == orgId)
                hub->policy()->forget();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        platform::MainQueue::post([weak, session, name, failure] {
            const auto state = weak.lock();
            if (!state || state->session != session)
                return;
            if (failure)
                return Prompts::notice("Couldn't leave " + name, *failure);
            if (const auto tabs = state->tabs.lock())
                tabs->closeAll();
            state->signOut();
            Prompts::notice("You left " + name, "Sign in again to continue.");
        });
    });
}

} // namespace ostrel::app

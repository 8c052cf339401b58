#include "Ostrel/Settings/PhoneSettings.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Control/ConnectFeature.h"
#include "Ostrel/Phone/PairPhoneDialog.h"
#include "Ostrel/Phone/PhoneUI.h"
#include "Ostrel/Settings/CardKit.h"
#include "Ostrel/Settings/CardRules.h"
#include "Ostrel/Settings/SettingsCardState.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/WidgetSheet.h"
#include "OstrelAppCore/Phone/ClaudeHookSettings.h"
#include "OstrelAppCore/Phone/PhoneControlService.h"
#include "OstrelAppCore/Phone/PhoneTest.h"
#include "OstrelPhoneControl/PhoneErrors.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"

namespace ostrel::app {

using namespace CardKit;
using core::PhoneControlService;

namespace {

const QString Intro = QStringLiteral(
    "Answer the questions AI tools ask on this computer from your phone, with the Ostrel app for Android. Each "
    "question shows here and on the phone at the same time; the first answer counts. Questions and answers are "
    "sealed end to end: Ostrel's server passes them on but can't read them, and nobody can answer for you with your "
    "account password alone.");

// The card over a running phone-control service. Everything it shows is read when it is made;
// every action ends in a version bump, which draws the page again.
class PhoneCard {
public:
    PhoneCard(AppState& app, std::shared_ptr<PhoneUI> ui, std::shared_ptr<SettingsCardState> state)
        : m_app(app.weak_from_this()), m_ui(std::move(ui)), m_state(std::move(state))
    {
    }

    QWidget* build();

private:
    PhoneControlService& service() const { return *m_ui->service; }
    QWidget* pairRow(const phonecontrol::PhonePair& pair);
    void note(std::string text, bool isError) const { note(m_state, std::move(text), isError); }
    static void note(const std::shared_ptr<SettingsCardState>& state, std::string text, bool isError)
    {
        state->phoneNote = std::move(text);
        state->phoneNoteIsError = isError;
    }
    void switchPhone(bool on);
    void setClaude(bool on);
    void saveWait(const std::string& shown);
    void allowAssistant(const phonecontrol::PhonePair& pair, bool on);
    QWidget* hookRows();
    void pair();
    void sendTest();
    void sendTestMessage();
    void remove(const phonecontrol::PhonePair& pair);

    std::weak_ptr<AppState> m_app;
    std::shared_ptr<PhoneUI> m_ui;
    std::shared_ptr<SettingsCardState> m_state;
};

QWidget* PhoneCard::build()
{
    const auto pairs = service().link().pairs().all();
    auto* content = new QWidget;
    auto* column = stack(content, 10);
    column->addWidget(muted(Intro));
    const bool on = service().on();
    auto* phone = check(QStringLiteral("Phone control"), on, 12, [self = *this](bool value) mutable {
        self.switchPhone(value);
    });
    phone->setObjectName(QStringLiteral("phoneEnabled"));
    column->addWidget(phone);
    if (!on)
        return card(content);

    auto* tools = check(QStringLiteral("Ask my phone too when an AI tool uses Ostrel"), service().asksForTools(), 12,
                        [ui = m_ui](bool value) {
                            ui->service->setAsksForTools(value);
                            ui->bump();
                        });
    tools->setObjectName(QStringLiteral("phoneAsksForTools"));
    column->addWidget(tools);
    column->addWidget(hookRows());

    auto* phones = new QWidget;
    phones->setObjectName(QStringLiteral("phonePairs"));
    auto* list = stack(phones, 8);
    list->setContentsMargins(0, 4, 0, 0);
    if (pairs.empty())
        list->addWidget(muted(QStringLiteral("No phone is paired yet.")));
    for (const auto& each : pairs)
        list->addWidget(pairRow(each));
    column->addWidget(phones);

    auto* buttons = row(8);
    buttons->setContentsMargins(0, 2, 0, 0);
    auto* pairButton = primary(QStringLiteral("Pair a phone…"), [self = *this]() mutable { self.pair(); });
    pairButton->setObjectName(QStringLiteral("pairPhone"));
    buttons->addWidget(pairButton);
    auto* test = quiet(QStringLiteral("Send a test prompt to my phone"), [self = *this]() mutable { self.sendTest(); });
    test->setObjectName(QStringLiteral("phoneTestPrompt"));
    buttons->addWidget(test);
    auto* message = quiet(QStringLiteral("Send a test message"), [self = *this]() mutable { self.sendTestMessage(); });
    message->setObjectName(QStringLiteral("phoneTestMessage"));
    buttons->addWidget(message);
    buttons->addStretch(1);
    column->addLayout(buttons);

    if (service().link().unavailable()) {
        auto* unavailable = text(QStringLiteral("Phone control isn't available yet: Ostrel's server doesn't offer it. "
                                                "Nothing else changes."),
                                 ThemeRole::Danger);
        unavailable->setObjectName(QStringLiteral("phoneUnavailable"));
        column->addWidget(unavailable);
    }
    if (!m_state->phoneNote.empty()) {
        auto* status = text(q(m_state->phoneNote), m_state->phoneNoteIsError ? ThemeRole::Danger : ThemeRole::Muted);
        status->setObjectName(QStringLiteral("phoneNote"));
        status->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(status);
    }
    return card(content);
}

QWidget* PhoneCard::hookRows()
{
    auto* holder = new QWidget;
    auto* column = stack(holder, 10);
    column->setContentsMargins(0, 4, 0, 0);
    const bool hooked = service().claudeHook();
    auto* hook = check(QStringLiteral("Let Claude Code ask my phone"), hooked, 12,
                       [self = *this](bool value) mutable { self.setClaude(value); });
    hook->setObjectName(QStringLiteral("phoneClaudeHook"));
    column->addWidget(hook);
    auto* about = muted(QStringLiteral(
        "When this is on, the permission questions of Claude Code itself also go to your phone, and messages you send "
        "from the phone reach it when it next stops or you next type to it. Ostrel only answers Claude Code after a "
        "person answered, here or on the phone; with no answer it steps aside and Claude Code asks in its own window. "
        "It adds three small entries to Claude Code's settings (~/.claude/settings.json, with a copy kept as "
        "settings.json.bak-before-ostrel); switching it off takes out only those. Start a new Claude Code session for "
        "a change to take effect."));
    about->setContentsMargins(22, 0, 0, 0);
    column->addWidget(about);
    if (!hooked)
        return holder;
    auto* line = row(8);
    line->setContentsMargins(22, 0, 0, 0);
    line->addWidget(muted(QStringLiteral(
        "Seconds Ostrel waits for an answer before Claude Code asks in its own window (10 to 300)")), 1);
    const std::string saved = std::to_string(service().claudeWaitSeconds());
    auto* field = new PlainField(QStringLiteral("60"));
    field->setObjectName(QStringLiteral("phoneClaudeWait"));
    field->setFixedWidth(70);
    field->setText(q(m_state->phoneWaitText.empty() ? saved : m_state->phoneWaitText));
    std::weak_ptr<SettingsCardState> state = m_state;
    field->onTextChanged([state](const QString& text) {
        if (const auto held = state.lock())
            held->phoneWaitText = text.toStdString();
    });
    QObject::connect(field->editor(), &QLineEdit::returnPressed, field, [self = *this, field]() mutable {
        self.saveWait(field->text().toStdString());
    });
    line->addWidget(field, 0, Qt::AlignVCenter);
    column->addLayout(line);
    return holder;
}

QWidget* PhoneCard::pairRow(const phonecontrol::PhonePair& pair)
{
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("phonePair"));
    auto* line = new QHBoxLayout(holder);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(new ThemedLabel(q(pair.peerName), 13, Weight::Semibold, ThemeRole::Text));
    auto* details = muted(q(PhoneRules::pairLine(pair.peerInfo, pair.created, pair.lastSeen)));
    details->setObjectName(QStringLiteral("phonePairLine"));
    texts->addWidget(details);
    if (service().asks()) {
        auto* assistant = check(QStringLiteral("Let this phone use this computer's assistant"), pair.askAllowed, 12,
                                [self = *this, pair](bool value) mutable { self.allowAssistant(pair, value); });
        assistant->setObjectName(QStringLiteral("phoneAssistant"));
        assistant->setToolTip(QStringLiteral("The phone can ask the models you allow for it in Your models. They "
                                             "answer without tools. The first time, you approve it here."));
        texts->addWidget(assistant);
    }
    line->addLayout(texts, 1);
    line->addSpacing(8);
    auto* removeButton = quiet(QStringLiteral("Remove"), [self = *this, pair]() mutable { self.remove(pair); });
    removeButton->setObjectName(QStringLiteral("removePhone"));
    line->addWidget(removeButton, 0, Qt::AlignTop);
    return holder;
}

void PhoneCard::switchPhone(bool on)
{
    // The hook leaves Claude Code's settings before phone control goes off.
    if (!on && service().claudeHook())
        setClaude(false);
    service().setOn(on);
    m_ui->bump();
}

void PhoneCard::setClaude(bool on)
{
    const auto app = m_app.lock();
    const auto home = app ? ConnectFeature::home(app->arguments()) : std::nullopt;
    if (!home) {
        note("This computer's Claude Code settings aren't available here.", true);
        m_ui->bump();   // draws the note; nothing else changed
        return;
    }
    if (on) {
        try {
            const auto exe = core::ClaudeHookSettings::currentExecutable();
            if (!exe)
                throw std::runtime_error("Ostrel couldn't tell where its own program is, so Claude Code's settings "
                                         "were left as they were.");
            core::ClaudeHookSettings::install(*exe, *home);
            service().setClaudeHook(true);
            note("Added to Claude Code's settings. Start a new Claude Code session for it to take effect.", false);
        } catch (const std::exception& error) {
            note(error.what(), true);
        }
    } else {
        try {
            core::ClaudeHookSettings::remove(*home);
            service().setClaudeHook(false);
            note("Taken out of Claude Code's settings.", false);
        } catch (const std::exception& error) {
            // Off all the same: the hook steps aside whenever the setting is off.
            service().setClaudeHook(false);
            note(error.what(), true);
        }
    }
    m_ui->bump();
}

void PhoneCard::saveWait(const std::string& shown)
{
    const auto number = PhoneRules::number(shown);
    m_state->phoneWaitText.clear();
    if (number && *number >= 10 && *number <= 300 && service().setClaudeWait(static_cast<int>(*number)))
        note("Ostrel waits " + std::to_string(*number) + " seconds.", false);
    else
        note("Use a number from 10 to 300.", true);
    m_ui->bump();
}

void PhoneCard::allowAssistant(const phonecontrol::PhonePair& pair, bool on)
{
    if (const auto asks = service().asks())
        asks->setAllowed(pair.pairId, on);
    note(pair.peerName + (on ? " can ask this computer's assistant. You approve its first question here."
                             : " can no longer ask this computer's assistant."),
         false);
    m_ui->bump();
}

void PhoneCard::pair()
{
    const auto app = m_app.lock();
    if (!app)
        return;
    m_ui->pairing.open(service());
    std::weak_ptr<AppState> weak = m_app;
    app->sheet.set(AppSheet(std::make_shared<WidgetSheet>([weak, ui = m_ui] { return new PairPhoneDialog(weak, ui); })));
}

void PhoneCard::sendTest()
{
    std::shared_ptr<phonecontrol::PhoneAsk> question;
    try {
        question = service().link().testPrompt("Test question from Ostrel",
                                               "This is a test from Settings. Answer it any way you like: nothing "
                                               "happens.",
                                               std::string(phonecontrol::PhonePrompt::kindAllow));
    } catch (const phonecontrol::PhoneLinkError&) {
        note(PhoneControlService::tooManyText, true);
        m_ui->bump();
        return;
    }
    if (!question) {
        note(service().link().pairs().enabled().empty() ? "Pair a phone first." : "Phone control isn't available yet.",
             true);
        m_ui->bump();
        return;
    }
    note("Sent. Answer it on your phone…", false);
    m_ui->bump();
    // The wait blocks, so it runs on a worker; the answer is told on the main thread.
    std::weak_ptr<SettingsCardState> state = m_state;
    std::weak_ptr<PhoneUI> ui = m_ui;
    platform::TaskPool::shared().post([question, state, ui] {
        const auto answer = question->answer();
        platform::MainQueue::post([answer, state, ui] {
            const auto held = state.lock();
            const auto views = ui.lock();
            if (!held || !views)
                return;
            note(held, core::PhoneTest::describe(answer), false);
            views->bump();
        });
    });
}

void PhoneCard::sendTestMessage()
{
    if (service().claudeHook()) {
        service().queueForClaude("This is a test message from Ostrel's Settings. Say that it arrived.");
        note("Queued for Claude Code: it sees it when it next stops or you next type to it.", false);
    } else {
        note("Switch on \"Let Claude Code ask my phone\" first: messages reach Claude Code through it.", true);
    }
    m_ui->bump();
}

void PhoneCard::remove(const phonecontrol::PhonePair& pair)
{
    std::weak_ptr<SettingsCardState> state = m_state;
    std::weak_ptr<PhoneUI> ui = m_ui;
    const auto link = service().linkPointer();
    // Telling the phone and revoking the pair on the relay are network calls.
    platform::TaskPool::shared().post([link, pair, state, ui] {
        link->unpair(pair.pairId);
        platform::MainQueue::post([pair, state, ui] {
            const auto views = ui.lock();
            if (const auto held = state.lock())
                note(held, pair.peerName + " is no longer paired.", false);
            if (views)
                views->bump();
        });
    });
}

} // namespace

PhoneSettings::PhoneSettings(AppState& app, std::shared_ptr<SettingsCardState> state, QWidget* parent)
    : QWidget(parent)
{
    auto* outer = stack(this, 8);
    outer->addWidget(header(QStringLiteral("Phone control"), QStringLiteral("phone")));
    if (const auto ui = app.phoneUI()) {
        outer->addWidget(PhoneCard(app, ui, std::move(state)).build());
        return;
    }
    auto* content = new QWidget;
    auto* column = stack(content, 8);
    column->addWidget(muted(Intro));
    column->addWidget(muted(QStringLiteral("Phone control needs a signed-in account on this computer.")));
    outer->addWidget(card(content));
}

} // namespace ostrel::app

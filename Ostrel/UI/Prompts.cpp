#include "Ostrel/UI/Prompts.h"

#include "Ostrel/UI/AlertDialog.h"

#include "OstrelAppCore/Control/QuestionQueue.h"
#include "OstrelAppCore/Reports/ErrorReports.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Text.h"

#include <stdexcept>

namespace ostrel::app {

namespace {

const std::string Cancel = "Cancel";

// The seams; read and set on the main thread, like the prompts themselves.
struct Seams {
    std::shared_ptr<AlertPresenter> presenter;
    std::shared_ptr<FailureReports> reports;
    std::function<std::chrono::system_clock::time_point()> clock;
};

// The error log decides: every failure is described, handed to crash reporting and counted;
// only what decide() answers is shown.
class ErrorLogReports : public FailureReports {
public:
    std::optional<std::string> record(const std::string& title, const std::exception& error,
                                      std::chrono::system_clock::time_point now) override
    {
        const core::ReportedError described = core::ErrorReports::describe(error, core::ErrorReports::currentSymbols());
        if (const auto sink = core::ErrorReports::sink())
            sink(described);
        return core::ErrorReports::decide(described, title, now);
    }
    void closed() override { core::ErrorReports::closed(); }
};

Seams& seams()
{
    static Seams s;
    return s;
}

// A dialog off the main thread would corrupt the toolkit; this is a caller's fault.
void requireMainThread()
{
    if (!platform::MainQueue::isMainThread())
        throw std::logic_error("Prompts must be called on the main thread");
}

AlertAnswer present(const Alert& alert, const std::shared_ptr<AlertEnding>& ending = std::make_shared<AlertEnding>())
{
    requireMainThread();
    auto presenter = seams().presenter ? seams().presenter : qtAlertPresenter();
    return presenter->run(alert, ending);
}

Alert question(const std::string& title, const std::string& message, const std::string& confirm)
{
    Alert alert;
    alert.messageText = title;
    alert.informativeText = message;
    alert.buttons = {confirm, Cancel};
    return alert;
}

bool confirmed(const AlertAnswer& answer) { return answer.button == size_t{0}; }

// The label of a keyboard-interactive prompt: blanks trimmed, one trailing colon dropped.
std::string promptLabel(const std::string& text)
{
    std::string label = platform::Text::trimWhitespace(text);
    if (!label.empty() && label.back() == ':')
        label.pop_back();
    return label;
}

} // namespace

bool Prompts::confirm(const std::string& title, const std::string& message, const std::string& confirm,
                      Destructive destructive)
{
    Alert alert = question(title, message, confirm);
    alert.firstIsDestructive = destructive;
    alert.deliberate = destructive == Destructive::Yes ? Deliberate::Yes : Deliberate::No;
    return confirmed(present(alert));
}

bool Prompts::approve(const std::string& title, const std::string& message, const std::string& confirm,
                      Destructive destructive)
{
    Alert alert = question(title, message, confirm);
    alert.firstIsDestructive = destructive;
    alert.deliberate = Deliberate::Yes;
    return confirmed(present(alert));
}

Prompts::ConfirmOption Prompts::confirm(const std::string& title, const std::string& message,
                                        const std::string& confirm, const std::string& option)
{
    Alert alert = question(title, message, confirm);
    alert.checkbox = option;
    const AlertAnswer answer = present(alert);
    const bool yes = confirmed(answer);
    return {yes, yes && answer.checked};
}

std::optional<std::string> Prompts::secret(const std::string& title, const std::string& message,
                                           const std::string& confirm, AllowEmpty allowEmpty, Deliberate deliberate)
{
    Alert alert = question(title, message, confirm);
    alert.fields = {{"", "", Echo::Secure}};
    alert.deliberate = deliberate;
    AlertAnswer answer = present(alert);
    if (!confirmed(answer) || answer.texts.empty())
        return std::nullopt;
    if (answer.texts.front().empty() && allowEmpty == AllowEmpty::No)
        return std::nullopt;
    return std::move(answer.texts.front());
}

std::optional<std::string> Prompts::text(const std::string& title, const std::string& message,
                                         const std::string& confirm, const std::string& initial, Deliberate deliberate)
{
    Alert alert = question(title, message, confirm);
    alert.fields = {{"", initial, Echo::Plain}};
    alert.deliberate = deliberate;
    const AlertAnswer answer = present(alert);
    if (!confirmed(answer) || answer.texts.empty())
        return std::nullopt;
    std::string trimmed = platform::Text::trimWhitespace(answer.texts.front());
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

std::optional<std::vector<std::string>> Prompts::fields(const std::string& title, const std::string& message,
                                                        const std::string& confirm, const std::vector<AlertField>& fields)
{
    Alert alert = question(title, message, confirm);
    alert.fields = fields;
    AlertAnswer answer = present(alert);
    if (!confirmed(answer) || answer.texts.size() != fields.size())
        return std::nullopt;
    return std::move(answer.texts);
}

std::optional<size_t> Prompts::choose(const std::string& title, const std::string& message,
                                      const std::vector<std::string>& buttons, Destructive firstIsDestructive,
                                      Deliberate deliberate)
{
    Alert alert;
    alert.messageText = title;
    alert.informativeText = message;
    alert.buttons = buttons;
    alert.firstIsDestructive = firstIsDestructive;
    alert.deliberate = firstIsDestructive == Destructive::Yes ? Deliberate::Yes : deliberate;
    return present(alert).button;
}

void Prompts::inform(const std::string& message)
{
    Alert alert;
    alert.messageText = "Ostrel";
    alert.informativeText = message;
    alert.buttons = {"OK"};
    present(alert);
}

void Prompts::notice(const std::string& title, const std::string& message)
{
    Alert alert;
    alert.messageText = title;
    alert.informativeText = message;
    alert.buttons = {"OK"};
    present(alert);
}

std::optional<size_t> Prompts::choose(const std::string& title, const std::string& message,
                                      const std::vector<std::string>& buttons)
{
    Alert alert;
    alert.messageText = title;
    alert.informativeText = message;
    alert.buttons = buttons;
    return present(alert).button;
}

std::optional<std::vector<std::string>> Prompts::answer(const std::string& client, const std::string& instruction,
                                                        const std::vector<KeyboardPrompt>& prompts, Deliberate deliberate)
{
    if (prompts.empty())
        return std::vector<std::string>{};
    // Everything but the client's name and the buttons is the server's: shown apart, under a
    // caption that says so, so that it cannot pass for one of Ostrel's own questions.
    Alert alert = question("Sign in to " + client,
                           "The server asks for more before it signs you in. What is in the box is its own text, "
                           "not Ostrel's.",
                           "Continue");
    alert.outside = OutsideWords{"From the server", instruction};
    alert.deliberate = deliberate;
    for (const auto& prompt : prompts)
        alert.fields.push_back({promptLabel(prompt.text), "", prompt.echo ? Echo::Plain : Echo::Secure});
    AlertAnswer answer = present(alert);
    if (!confirmed(answer) || answer.texts.size() != prompts.size())
        return std::nullopt;
    return std::move(answer.texts);
}

std::string Prompts::approvalStatus(const QuestionSpec& spec, const std::string& waiting)
{
    if (!spec.asker)
        return waiting;
    const std::string asked = "Asked by " + spec.asker->name + ".";
    return waiting.empty() ? asked : asked + "\n" + waiting;
}

void Prompts::approval(const QuestionSpec& spec, const std::string& status, const std::shared_ptr<AlertEnding>& ending,
                       std::function<void(std::optional<size_t> button, std::vector<std::string> texts)> done)
{
    requireMainThread();
    Alert alert = question(spec.title, spec.footnote ? spec.message + "\n\n" + *spec.footnote : spec.message,
                           spec.confirm);
    if (spec.asker)
        alert.buttons.push_back(core::QuestionQueue::refuseRest);
    alert.firstIsDestructive = spec.destructive ? Destructive::Yes : Destructive::No;
    // An approval, which a key meant for a terminal must never give.
    alert.deliberate = Deliberate::Yes;
    alert.status = status;
    for (const auto& field : spec.fields)
        alert.fields.push_back({field.label, "", field.secret ? Echo::Secure : Echo::Plain});
    if (spec.quoted)
        alert.outside = OutsideWords{spec.quoted->caption, spec.quoted->text};
    auto presenter = seams().presenter ? seams().presenter : qtAlertPresenter();
    presenter->show(alert, ending, [done = std::move(done), boxes = spec.fields.size()](AlertAnswer answer) {
        if (answer.texts.size() != boxes)
            answer.texts.resize(boxes);
        done(answer.button, std::move(answer.texts));
    });
}

void Prompts::working(const std::string& title, const std::string& message, const CloserInstall& install)
{
    requireMainThread();
    Alert alert;
    alert.messageText = title;
    alert.informativeText = message;
    alert.buttons = {Cancel};
    auto ending = std::make_shared<AlertEnding>();
    auto closer = [ending] { platform::MainQueue::post([ending] { ending->end(); }); };
    if (install(closer))
        present(alert, ending);
}

void Prompts::failed(const std::string& title, const std::exception& error)
{
    requireMainThread();
    const auto now = seams().clock ? seams().clock() : std::chrono::system_clock::now();
    static const auto errorLog = std::make_shared<ErrorLogReports>();
    const auto reports = seams().reports ? seams().reports : errorLog;
    const std::optional<std::string> text = reports->record(title, error, now);
    if (!text)
        return;
    Alert alert;
    alert.messageText = "Ostrel";
    alert.informativeText = *text;
    alert.buttons = {"OK"};
    present(alert);
    reports->closed();
}

void Prompts::setPresenter(std::shared_ptr<AlertPresenter> presenter) { seams().presenter = std::move(presenter); }
void Prompts::setFailureReports(std::shared_ptr<FailureReports> reports) { seams().reports = std::move(reports); }
void Prompts::setClock(std::function<std::chrono::system_clock::time_point()> clock) { seams().clock = std::move(clock); }

} // namespace ostrel::app

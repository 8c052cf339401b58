#include "Ostrel/Assistant/ModelsModel.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Assistant/AssistantCenter.h"
#include "Ostrel/UI/Prompts.h"

#include "OstrelAppCore/AiService/AiService.h"
#include "OstrelAppCore/AiService/AssistantSupport.h"
#include "OstrelAppCore/Control/InstallWatcher.h"
#include "OstrelAI/Cli/CliLogin.h"
#include "OstrelAI/Cli/SubscriptionCli.h"
#include "OstrelAI/Tools/AiTool.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelPlatform/TimeZone.h"

#include <charconv>
#include <ctime>
#include <thread>

namespace ostrel::app {

namespace {

const std::string Spaces = "   ";

// "Mar 4 09:05" in this computer's zone, English month names whatever the locale.
std::string testTime(int64_t seconds)
{
    static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    const time_t local = static_cast<time_t>(seconds + platform::TimeZone::current().offsetAt(at));
    std::tm parts{};
    gmtime_r(&local, &parts);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%s %d %02d:%02d", Months[parts.tm_mon], parts.tm_mday, parts.tm_hour, parts.tm_min);
    return buffer;
}

} // namespace

std::string shortestDecimal(double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // Plain decimals only: an amount in dollars is never written with an exponent.
    if (text.find('e') != std::string::npos) {
        const auto fixed = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
        text.assign(buffer, fixed.ptr);
    }
    return text;
}

std::shared_ptr<ModelsModel> ModelsModel::make(std::shared_ptr<core::AiService> ai, const std::shared_ptr<AppState>& app,
                                               Confirm confirm)
{
    return std::make_shared<ModelsModel>(Private{}, std::move(ai), app, std::move(confirm));
}

ModelsModel::ModelsModel(Private, std::shared_ptr<core::AiService> service, const std::shared_ptr<AppState>& app,
                         Confirm confirm)
    : ai(std::move(service)), m_app(app), m_confirm(std::move(confirm))
{
    if (!m_confirm)
        m_confirm = [](const std::string& title, const std::string& message, const std::string& yes) {
            return Prompts::confirm(title, message, yes, Destructive::Yes);
        };
}

const std::vector<ai::ProviderDescriptor>& ModelsModel::plans()
{
    static const std::vector<ai::ProviderDescriptor> list = [] {
        std::vector<ai::ProviderDescriptor> out;
        for (const auto& row : ai::ProviderCatalog::all())
            if (row.subscription)
                out.push_back(row);
        return out;
    }();
    return list;
}

const std::vector<ai::ProviderDescriptor>& ModelsModel::apis()
{
    static const std::vector<ai::ProviderDescriptor> list = [] {
        std::vector<ai::ProviderDescriptor> out;
        for (const auto& row : ai::ProviderCatalog::all())
            if (!row.subscription)
                out.push_back(row);
        return out;
    }();
    return list;
}

void ModelsModel::fail(const std::string& message)
{
    note.set(message);
    noteIsError.set(true);
}

void ModelsModel::refreshChat()
{
    const auto app = m_app.lock();
    if (const auto center = app ? app->assistant() : nullptr)
        center->chat->refreshCandidates();
}

void ModelsModel::reload()
{
    ai::ProviderConfigPtr loaded;
    try {
        loaded = ai->load();
    } catch (const std::exception& error) {
        fail(error.what());
        return;
    }
    config.set(loaded);
    bump();
    if (const auto& runner = ai->plans()) {
        auto statuses = planStatus.get();
        for (const auto& plan : plans()) {
            try {
                statuses[plan.kind] = runner->status(plan.kind, {});
            } catch (const std::exception& error) {
                planStatus.set(statuses);
                fail(ai::AiTools::describe(error));
                return;
            }
        }
        planStatus.set(std::move(statuses));
    }
    const auto cap = config.get()->monthlyCapUsd;
    capText.set(cap ? shortestDecimal(*cap) : std::string());
    loadSpending();
    refreshChat();
}

bool ModelsModel::saved()
{
    try {
        ai->save(*config.get());
        return true;
    } catch (const std::exception& error) {
        fail(error.what());
        // What the person was told failed must not be saved by the next change: show what is
        // stored.
        if (auto stored = ai->load()) {
            config.set(stored);
            bump();
        }
        return false;
    }
}

void ModelsModel::change(const std::function<void(ai::ProviderConfig&)>& body)
{
    try {
        body(*config.get());
    } catch (const std::exception& error) {
        fail(error.what());
        return;
    }
    if (!saved())
        return;
    note.set("");
    noteIsError.set(false);
    bump();
    refreshChat();
}

void ModelsModel::move(int64_t position, int64_t step)
{
    change([&](ai::ProviderConfig& edited) {
        std::vector<std::string> ids;
        for (const auto& entry : edited.known())
            ids.push_back(entry->id);
        const auto count = static_cast<int64_t>(ids.size());
        const int64_t other = position + step;
        if (position < 0 || position >= count || other < 0 || other >= count)
            return;
        std::swap(ids[static_cast<size_t>(position)], ids[static_cast<size_t>(other)]);
        edited.reorder(ids);
    });
}

void ModelsModel::setEnabled(const ai::ProviderEntry& entry, bool on)
{
    const std::string id = entry.id;
    change([&](ai::ProviderConfig& edited) { edited.setEnabled(id, on); });
}

void ModelsModel::setPhoneAllowed(const ai::ProviderEntry& entry, bool on)
{
    const std::string id = entry.id;
    change([&](ai::ProviderConfig& edited) {
        if (auto found = edited.find(id))
            found->phoneAllowed = on;
    });
}

void ModelsModel::setInline(const ai::ProviderEntry& entry, bool on)
{
    const std::string id = entry.id;
    change([&](ai::ProviderConfig& edited) {
        std::vector<std::string> order = edited.inlineOrder;
        if (on)
            order.push_back(id);
        else
            std::erase(order, id);
        edited.setInlineOrder(order);
    });
}

void ModelsModel::remove(const ai::ProviderEntry& entry)
{
    const std::string id = entry.id;
    if (!m_confirm("Remove model", "Remove " + ai::ProviderEntries::label(entry) + "? Its saved key is deleted.", "Remove"))
        return;
    change([&](ai::ProviderConfig& edited) { edited.remove(id); });
}

void ModelsModel::test(const std::string& id)
{
    runTest(id);
}

void ModelsModel::runTest(const std::string& id)
{
    note.set("Testing\u2026 this sends one short request to the model.");
    noteIsError.set(false);
    // The probe waits on the provider: it runs on a worker and reports back here.
    std::thread([weak = weak_from_this(), service = ai, id] {
        std::optional<ai::TestResult> result;
        std::string error;
        try {
            result = service->runner().test(id, {});
        } catch (const std::exception& failure) {
            error = ai::AiTools::describe(failure);
        }
        platform::MainQueue::post([weak, result, error] {
            const auto self = weak.lock();
            if (!self)
                return;
            if (!result) {
                self->fail(error);
                return;
            }
            ai::ProviderConfigPtr loaded;
            try {
                loaded = self->ai->load();
            } catch (const std::exception& failure) {
                self->fail(failure.what());
                return;
            }
            self->config.set(loaded);
            self->bump();
            if (!result->ok) {
                self->fail("The test failed: " + result->detail);
            } else {
                self->note.set("The test passed.");
                self->noteIsError.set(false);
            }
            self->refreshChat();
            self->loadSpending();
        });
    }).detach();
}

void ModelsModel::saveAndTest(const ai::ProviderForm& form)
{
    ai::ProviderEntryPtr entry;
    try {
        entry = ai::ProviderEntries::upsert(*config.get(), form);
    } catch (const std::exception& error) {
        fail(error.what());
        return;
    }
    if (!saved())
        return;
    bump();
    runTest(entry->id);
}

std::string ModelsModel::summary() const
{
    const auto candidates = config.get()->candidates(ai::AiSlot::Chat);
    if (!candidates.empty()) {
        const auto& first = *candidates.front();
        return "The assistant answers with " + ai::ProviderEntries::label(first) +
               (first.model.empty() ? "" : " (" + first.model + ")") + ".";
    }
    if (!config.get()->providers.empty())
        return "No model can answer yet: test one, or turn one on.";
    return "No model is set up yet. Add one below to turn on the assistant and AI suggestions.";
}

ModelsModel::Status ModelsModel::status(const ai::ProviderEntry& entry) const
{
    std::optional<bool> signedIn;
    if (ai::ProviderCatalog::isSubscription(entry.kind))
        if (const auto found = planStatus.get().find(entry.kind); found != planStatus.get().end())
            signedIn = found->second.signedIn;
    switch (ai::ProviderEntries::status(entry, signedIn)) {
    case ai::ProviderStatus::Off:
        return {"Off", false, false};
    case ai::ProviderStatus::NotSignedIn:
        return {"Not signed in", false, true};
    case ai::ProviderStatus::NotTested:
        return {"Not tested", false, false};
    case ai::ProviderStatus::Working:
        return {entry.tested && entry.tested->tools ? "Working" : "Working, no tools", true, false};
    case ai::ProviderStatus::Failed:
        return {"Failed", false, true};
    }
    return {"Not tested", false, false};
}

std::string ModelsModel::detail(const ai::ProviderEntry& entry) const
{
    std::vector<std::string> parts;
    if (!entry.model.empty())
        parts.push_back(entry.model);
    if (entry.priceIn || entry.priceOut)
        parts.push_back("$" + core::AssistantSupport::trimmed(entry.priceIn.value_or(0)) + " in / $" +
                        core::AssistantSupport::trimmed(entry.priceOut.value_or(0)) + " out per million tokens");
    if (entry.tested)
        parts.push_back("tested " + testTime(entry.tested->at) + ": " + entry.tested->detail);
    std::string out;
    for (const auto& part : parts)
        out += (out.empty() ? "" : Spaces) + part;
    return out;
}

std::string ModelsModel::planLine(const ai::ProviderDescriptor& plan) const
{
    const auto found = planStatus.get().find(plan.kind);
    if (found == planStatus.get().end() || !found->second.installed)
        return "Needs the vendor's program installed first.";
    if (found->second.signedIn)
        return "Signed in. " + found->second.detail;
    return "Installed, not signed in.";
}

void ModelsModel::addPlan(const ai::ProviderDescriptor& plan)
{
    ai::ProviderForm form;
    form.kind = plan.kind;
    form.model = plan.models.empty() ? std::string() : plan.models.front();
    form.enabled = true;
    saveAndTest(form);
}

std::shared_ptr<ai::SubscriptionCli> ModelsModel::programs() const
{
    return std::dynamic_pointer_cast<ai::SubscriptionCli>(ai->plans());
}

void ModelsModel::setProgress(const std::string& kind, std::optional<PlanProgress> line)
{
    auto lines = progress.get();
    const auto found = lines.find(kind);
    if (line ? found != lines.end() && found->second == *line : found == lines.end())
        return;     // the card redraws only for a change
    if (line)
        lines[kind] = std::move(*line);
    else
        lines.erase(kind);
    progress.set(std::move(lines));
}

void ModelsModel::stopWatching(const std::string& kind)
{
    const auto found = m_watchers.find(kind);
    if (found == m_watchers.end())
        return;
    *found->second.stopped = true;
    if (found->second.stopTimer)
        found->second.stopTimer();
    m_watchers.erase(found);
}

void ModelsModel::follow(const std::string& kind, std::chrono::milliseconds interval, std::function<bool(ModelsModel&)> step)
{
    stopWatching(kind);
    auto stopped = std::make_shared<bool>(false);
    auto stopTimer = std::make_shared<std::function<void()>>();
    const std::weak_ptr<ModelsModel> weak = weak_from_this();
    auto tick = [weak, kind, step = std::move(step), stopped, stopTimer] {
        if (*stopped)
            return;
        const auto self = weak.lock();
        if (self && step(*self))
            return;
        // The run ended, or the model went: this watcher stops for good.
        *stopped = true;
        if (*stopTimer)
            (*stopTimer)();
        if (self) {
            const auto found = self->m_watchers.find(kind);
            if (found != self->m_watchers.end() && found->second.stopped == stopped)
                self->m_watchers.erase(found);
        }
    };
    const Timer& every = timer ? timer : Timer([](std::chrono::milliseconds each, std::function<void()> run) {
        auto task = std::make_shared<platform::ScheduledTask>(platform::MainQueue::every(each, std::move(run)));
        return std::function<void()>([task] { task->cancel(); });
    });
    *stopTimer = every(interval, std::move(tick));
    m_watchers[kind] = Watcher{stopped, [stopTimer] {
                                   if (*stopTimer)
                                       (*stopTimer)();
                               }};
}

void ModelsModel::install(const ai::ProviderDescriptor& plan)
{
    const std::string kind = plan.kind;
    setProgress(kind, PlanProgress{"Starting the download\u2026", false, std::nullopt, false, true});
    const auto cli = programs();
    try {
        if (!cli)
            throw std::runtime_error(plansUnavailable);
        // With no pinned checksum for a program this refuses, and nothing is downloaded.
        cli->startInstall(kind);
    } catch (const std::exception& error) {
        setProgress(kind, PlanProgress{error.what(), true, std::nullopt, false, false});
        return;
    }
    auto watcher = std::make_shared<core::InstallWatcher>(4, [cli, kind]() -> std::optional<ai::CliInstallJob> {
        try {
            return cli->installView(kind);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    });
    follow(kind, std::chrono::milliseconds(500), [watcher, cli, kind](ModelsModel& self) {
        const auto polled = watcher->poll();
        switch (polled.kind) {
        case core::InstallWatcher::Kind::Working:
            self.setProgress(kind, PlanProgress{polled.text, false, std::nullopt, false, true});
            return true;
        case core::InstallWatcher::Kind::Failed:
            self.setProgress(kind, PlanProgress{polled.text + " You can try Install again.", true, std::nullopt, false, false});
            return false;
        case core::InstallWatcher::Kind::Finished:
            break;
        }
        self.setProgress(kind, PlanProgress{"Checking it works\u2026", false, std::nullopt, false, true});
        auto statuses = self.planStatus.get();
        try {
            statuses[kind] = cli->status(kind, {});
        } catch (const std::exception&) {
            statuses.erase(kind);
        }
        self.planStatus.set(std::move(statuses));
        self.setProgress(kind, std::nullopt);
        return false;
    });
}

void ModelsModel::signIn(const ai::ProviderDescriptor& plan)
{
    const std::string kind = plan.kind;
    const auto cli = programs();
    std::shared_ptr<ai::CliLogin> login;
    try {
        if (!cli)
            throw std::runtime_error(plansUnavailable);
        login = cli->startLogin(kind);
    } catch (const std::exception& error) {
        fail(error.what());
        return;
    }
    logins[kind] = login;
    m_signInPages.erase(kind);   // an earlier sign-in's page
    setProgress(kind, PlanProgress{"Starting sign-in\u2026", false, std::nullopt, false, true});
    follow(kind, std::chrono::milliseconds(700), [login, kind](ModelsModel& self) {
        const ai::CliLoginView view = login->view();
        switch (view.state) {
        case ai::CliLoginState::Starting:
            self.setProgress(kind, PlanProgress{"Starting sign-in\u2026", false, view.url, false, true});
            return true;
        case ai::CliLoginState::Waiting:
            if (view.code)
                self.setProgress(kind, PlanProgress{"Open the sign-in page and enter this code: " + *view.code, false, view.url,
                                                    false, true});
            else
                self.setProgress(kind, PlanProgress{"Open the sign-in page, approve, then paste the code it gives you here.",
                                                    false, view.url, view.url.has_value(), true});
            return true;
        case ai::CliLoginState::Checking:
            self.setProgress(kind, PlanProgress{"Checking the code\u2026", false, view.url, false, true});
            return true;
        case ai::CliLoginState::SignedIn:
            self.endLogin(kind);
            self.setProgress(kind, std::nullopt);
            self.reload();
            return false;
        case ai::CliLoginState::Failed:
            self.endLogin(kind);
            self.setProgress(kind, PlanProgress{view.message.value_or("Sign-in did not finish."), true, std::nullopt, false, false});
            return false;
        case ai::CliLoginState::Cancelled:
            self.endLogin(kind);
            self.setProgress(kind, std::nullopt);
            return false;
        }
        return false;
    });
}

void ModelsModel::submitCode(const ai::ProviderDescriptor& plan, const std::string& code)
{
    const size_t first = code.find_first_not_of(" \t");
    const std::string trimmed = first == std::string::npos ? std::string() : code.substr(first, code.find_last_not_of(" \t") - first + 1);
    const auto found = logins.find(plan.kind);
    if (trimmed.empty() || found == logins.end())
        return;
    try {
        found->second->submit(trimmed);
    } catch (const std::exception& error) {
        fail(error.what());
    }
}

void ModelsModel::openSignInPage(const ai::ProviderDescriptor& plan)
{
    const auto found = progress.get().find(plan.kind);
    if (found == progress.get().end() || !found->second.url || !openSignIn)
        return;
    const std::string& url = *found->second.url;
    // Only a secure page is opened, and only a whole address with a host after the scheme.
    if (url.rfind("https://", 0) != 0 || url.size() <= 8)
        return;
    // The address carries the sign-in's state and challenge: it reaches the browser through a
    // page of ours that goes when this sign-in ends.
    m_signInPages[plan.kind] = openSignIn(url);
}

void ModelsModel::signOut(const ai::ProviderDescriptor& plan)
{
    const auto cli = programs();
    const std::weak_ptr<ModelsModel> weak = weak_from_this();
    platform::TaskPool::shared().post([cli, kind = plan.kind, weak] {
        if (cli) {
            try {
                cli->logout(kind, {});
            } catch (const std::exception&) {
                // The reload shows the program's real state.
            }
        }
        platform::MainQueue::post([weak] {
            if (const auto self = weak.lock())
                self->reload();
        });
    });
}

void ModelsModel::stopAll()
{
    for (auto& [kind, watcher] : m_watchers) {
        *watcher.stopped = true;
        if (watcher.stopTimer)
            watcher.stopTimer();
    }
    m_watchers.clear();
    for (const auto& [kind, login] : logins) {
        const auto state = login->view().state;
        if (state == ai::CliLoginState::Starting || state == ai::CliLoginState::Waiting || state == ai::CliLoginState::Checking)
            login->cancel();
    }
    logins.clear();
    m_signInPages.clear();
}

void ModelsModel::endLogin(const std::string& kind)
{
    logins.erase(kind);
    m_signInPages.erase(kind);
}

void ModelsModel::loadSpending()
{
    try {
        spent.set(ai->spentThisMonth());
    } catch (const std::exception& error) {
        // The last figure read stays; a failure is not shown as nothing spent.
        fail(error.what());
    }
    rows.set(ai->summary());
}

void ModelsModel::reloadSpending()
{
    platform::MainQueue::post([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->loadSpending();
    });
}

void ModelsModel::setCap()
{
    const auto cap = core::AssistantSupport::parseCap(capText.get());
    if (cap.kind == core::AssistantSupport::Cap::Kind::Invalid) {
        fail(capRefusal);
        return;
    }
    const std::optional<double> value =
        cap.kind == core::AssistantSupport::Cap::Kind::Amount ? std::optional(cap.dollars) : std::nullopt;
    change([&](ai::ProviderConfig& edited) { edited.monthlyCapUsd = value; });
    loadSpending();
}

} // namespace ostrel::app

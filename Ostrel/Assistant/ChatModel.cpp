#include "Ostrel/Assistant/ChatModel.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Assistant/AssistantWindowHost.h"
#include "Ostrel/Completion/CompletionController.h"
#include "Ostrel/Settings/SettingsCenter.h"
#include "Ostrel/Tabs/TabListAdapter.h"
#include "Ostrel/Tabs/TabsModel.h"

#include "OstrelAppCore/AiService/AiService.h"
#include "OstrelAppCore/AiService/AssistantSupport.h"
#include "OstrelAppCore/AiService/AssistantToolbox.h"
#include "OstrelAI/Providers/ProviderEntries.h"
#include "OstrelAI/Tools/AiTool.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/SerialQueue.h"
#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"

#include <mutex>
#include <thread>

namespace ostrel::app {

namespace {

constexpr int64_t ScreenLines = 60;
constexpr int ShellChecks = 80;
constexpr std::chrono::milliseconds ShellCheckPause{250};
constexpr std::chrono::milliseconds SettleBeforeTyping{700};
const std::string Dot = " \u00B7 ";

bool isConnected(const SessionTab& tab)
{
    return tab.session() && tab.session()->state() == sessions::SessionState::Connected;
}

// A main-queue timer: one clock thread keeps the time and hands each task to the main thread.
ChatModel::After mainQueueTimer()
{
    return [](std::chrono::milliseconds delay, std::function<void()> task) {
        static auto* clock = new platform::SerialQueue("ostrel.assistant.timers");
        clock->after(delay, [task = std::move(task)] { platform::MainQueue::post(task); });
    };
}

} // namespace

std::shared_ptr<ChatModel> ChatModel::make(std::shared_ptr<core::AiService> ai, const std::shared_ptr<AppState>& app,
                                           std::shared_ptr<core::AssistantToolbox> toolbox, After after)
{
    auto model = std::make_shared<ChatModel>(Private{}, std::move(ai), app, std::move(toolbox), std::move(after));
    model->refreshTools();
    if (app && app->workspace.get())
        app->workspace.get()->onChange([weak = std::weak_ptr<ChatModel>(model)] {
            // Never from inside the workspace's own call: the change may still be under way.
            platform::MainQueue::post([weak] {
                if (auto self = weak.lock())
                    self->refreshTools();
            });
        });
    return model;
}

ChatModel::ChatModel(Private, std::shared_ptr<core::AiService> aiService, const std::shared_ptr<AppState>& app,
                     std::shared_ptr<core::AssistantToolbox> tools, After after)
    : ai(std::move(aiService)), items(std::vector<ChatItem>{ChatItem::hint()}), toolbox(std::move(tools)), m_app(app),
      m_after(after ? std::move(after) : mainQueueTimer())
{
}

void ChatModel::ask(const std::string& text, const std::shared_ptr<SessionTab>& beside)
{
    const std::string question = platform::Text::trimWhitespaceAndNewlines(text);
    if (question.empty() || running.get())
        return;
    input.set("");
    running.set(true);
    work = std::make_shared<Work>();
    answer(question, beside, work);
}

void ChatModel::answer(const std::string& question, const std::shared_ptr<SessionTab>& beside,
                       const std::shared_ptr<Work>& current)
{
    const auto app = m_app.lock();
    const auto done = [weak = weak_from_this(), current] {
        if (auto self = weak.lock(); self && self->work == current) {
            self->work.reset();
            self->running.set(false);
        }
    };
    if (!ai->hasModel(ai::AiSlot::Chat)) {
        // The question waits in the field for the model to be set up, instead of being lost
        // (asked from the palette, the field never held it).
        input.set(question);
        auto list = items.get();
        list.push_back(ChatItem::setup());
        items.set(std::move(list));
        announce();
        done();
        return;
    }
    auto list = items.get();
    list.push_back(ChatItem::mine(question));
    items.set(list);

    auto reply = std::make_shared<ChatAnswer>();
    reply->asked = beside;
    const std::optional<data::ClientRow> client = beside ? beside->client : std::nullopt;
    std::optional<std::string> screen;
    if (app && app->workspace.get())
        screen = core::AssistantSupport::screen(*app->workspace.get(), share.get(), client, [&] {
            return beside ? beside->emulator->recentText(ScreenLines) : std::string();
        });
    else
        screen = core::AssistantSupport::screen(share.get(), client, [] { return std::string(); });
    std::optional<std::string> shell;
    if (const auto tabs = app ? TabsList::modelOf(app->tabs) : nullptr; tabs && !tabs->shells().empty())
        shell = tabs->shells().front().name;
    reply->context = core::AssistantSupport::context(client, screen, shell);
    if (beside && !client) {
        reply->context.clientName = beside->name;
        reply->context.protocolName = "local";
    }
    list.push_back(ChatItem::of(reply));
    items.set(std::move(list));
    announce();

    refreshTools();
    ai::AiToolList tools;
    ai::ContextSource snapshot;
    if (toolbox) {
        tools = toolbox->tools();
        snapshot = toolbox->snapshotProvider();
        toolbox->newAnswer();
        toolbox->used = [weak = std::weak_ptr<ChatAnswer>(reply), self = weak_from_this()](const std::string& line) {
            auto target = weak.lock();
            if (!target)
                return;
            auto lines = target->toolLines.get();
            lines.push_back(line);
            target->toolLines.set(std::move(lines));
            if (auto model = self.lock())
                model->announce();
        };
        toolbox->proposed = [weak = std::weak_ptr<ChatAnswer>(reply), self = weak_from_this()](
                                const std::string& command, const std::shared_ptr<core::AssistantTab>& tab,
                                const std::string& label) {
            auto target = weak.lock();
            const auto* own = dynamic_cast<const AssistantWindowHost::Tab*>(tab.get());
            if (!target || !own)
                return;
            auto offered = target->proposals.get();
            offered.push_back(std::make_shared<ChatProposal>(ChatProposal{command, label, own->tab(), {}}));
            target->proposals.set(std::move(offered));
            if (auto model = self.lock())
                model->announce();
        };
    }
    auto stream = std::make_shared<ai::Channel<ai::AssistantEvent>>(
        ai->ask(history, question, reply->context, std::move(tools), std::move(snapshot), ai::AiSlot::Chat));

    // The stream blocks while a model answers: it is read on a worker of its own, and each event
    // is applied on the main thread in order, then the end. Text that comes faster than the
    // main thread takes it waits in one piece with one post for it, never a post per piece.
    std::thread([stream, current, reply, question, done, weak = weak_from_this()] {
        std::exception_ptr error;
        auto fallbacks = std::make_shared<std::vector<std::string>>();
        struct Waiting {
            std::mutex mutex;
            std::string text;     // guarded by mutex
        };
        std::shared_ptr<Waiting> waiting;
        const auto applyOnMain = [weak, current, reply, question, fallbacks](
                                     const ai::AssistantEvent& event, std::vector<ai::AnswerBlock> parsed = {}) {
            auto self = weak.lock();
            if (self && !current->cancel.isCancelled())
                self->apply(*reply, event, question, *fallbacks, std::move(parsed));
        };
        const std::string target = reply->context.hasRemote() ? "remote" : "local";
        try {
            while (auto event = stream->next(current->cancel.token())) {
                if (const auto* piece = std::get_if<ai::TextEvent>(&*event)) {
                    if (waiting) {
                        std::lock_guard lock(waiting->mutex);
                        if (!waiting->text.empty()) {
                            waiting->text += piece->text;
                            continue;
                        }
                    }
                    // The one post takes whatever has gathered by the time it runs.
                    waiting = std::make_shared<Waiting>();
                    waiting->text = piece->text;
                    platform::MainQueue::post([applyOnMain, waiting] {
                        std::string gathered;
                        {
                            std::lock_guard lock(waiting->mutex);
                            gathered.swap(waiting->text);
                        }
                        applyOnMain(ai::TextEvent{std::move(gathered)});
                    });
                    continue;
                }
                // Text after another event waits apart, so the order holds.
                waiting.reset();
                if (const auto* whole = std::get_if<ai::AnswerEvent>(&*event)) {
                    // A long answer's parse is done here, where the window does not wait for it.
                    auto parsed = ai::AnswerParser::parse(whole->text, target);
                    platform::MainQueue::post([applyOnMain, event = std::move(*event), parsed = std::move(parsed)]() mutable {
                        applyOnMain(event, std::move(parsed));
                    });
                    continue;
                }
                platform::MainQueue::post([applyOnMain, event = std::move(*event)] { applyOnMain(event); });
            }
        } catch (...) {
            error = std::current_exception();
        }
        platform::MainQueue::post([weak, current, reply, error, done] {
            if (auto self = weak.lock())
                self->finish(*reply, error, current);
            done();
        });
    }).detach();
}

void ChatModel::apply(ChatAnswer& reply, const ai::AssistantEvent& event, const std::string& question,
                      std::vector<std::string>& fallbacks, std::vector<ai::AnswerBlock> parsed)
{
    if (const auto* model = std::get_if<ai::ModelEvent>(&event)) {
        reply.meta.set(model->model.empty() ? model->label : model->label + Dot + model->model);
        reply.live.set("");
    } else if (const auto* chunk = std::get_if<ai::TextEvent>(&event)) {
        // The text so far is held once, in the answer, not also gathered beside it.
        std::string grown = reply.live.get();
        grown += chunk->text;
        reply.live.set(std::move(grown));
    } else if (const auto* tool = std::get_if<ai::ToolEvent>(&event)) {
        reply.meta.set(tool->label);
    } else if (const auto* fallback = std::get_if<ai::FallbackEvent>(&event)) {
        fallbacks.push_back(fallback->label + " couldn't answer (" + fallback->reason + "); trying the next model.");
    } else if (const auto* done = std::get_if<ai::AnswerEvent>(&event)) {
        reply.blocks.set(std::move(parsed));
        reply.live.set("");
        reply.meta.set(core::AssistantSupport::metaLine(done->meta));
        reply.notes.set(fallbacks);
        history.push_back(ai::ChatMessage::user(question));
        history.push_back(ai::ChatMessage::assistant(done->text));
    } else if (const auto* failed = std::get_if<ai::ErrorEvent>(&event)) {
        reply.live.set("");
        reply.error.set(failed->message);
        reply.notes.set(failed->notes);
        reply.meta.set("");
    }
    announce();
}

void ChatModel::finish(ChatAnswer& reply, std::exception_ptr error, const std::shared_ptr<Work>& current)
{
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const CancelledError&) {
            reply.meta.set("Stopped.");
        } catch (...) {
            reply.live.set("");
            reply.error.set(ai::AiTools::describe(std::current_exception()));
            reply.meta.set("");
        }
    }
    reply.done.set(true);
    if (current->cancel.isCancelled() && reply.blocks.get().empty() && !reply.error.get())
        reply.meta.set("Stopped.");
    if (reloadSpending && !m_app.expired())
        reloadSpending();
    if (toolbox) {
        toolbox->used = nullptr;
        toolbox->proposed = nullptr;
    }
    announce();
}

void ChatModel::clear()
{
    if (work)
        work->cancel.cancel();
    history.clear();
    items.set({ChatItem::hint()});
    announce();
}

void ChatModel::refreshTools()
{
    const auto app = m_app.lock();
    const auto workspace = app ? app->workspace.get() : nullptr;
    if (!toolbox || !workspace)
        return;
    const bool on = core::AssistantToolbox::masterEnabled(*workspace);
    const std::string note = core::AssistantToolbox::note(*workspace);
    if (toolsOn.get() != on)
        toolsOn.set(on);
    if (toolsNote.get() != note)
        toolsNote.set(note);
}

void ChatModel::setTools(bool on)
{
    const auto app = m_app.lock();
    const auto workspace = app ? app->workspace.get() : nullptr;
    if (!workspace)
        return;
    try {
        workspace->setSetting(core::AssistantToolbox::masterSetting,
                              on ? std::nullopt : std::optional<std::string>("off"));
    } catch (const std::exception&) {
        // The switch then shows what is still stored.
    }
    refreshTools();
    app->vaultVersion.set(app->vaultVersion.get() + 1);
}

void ChatModel::refreshCandidates()
{
    platform::MainQueue::post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        std::vector<std::pair<std::string, std::string>> out;
        try {
            for (const auto& entry : self->ai->load()->candidates(ai::AiSlot::Chat))
                out.emplace_back(entry->id, ai::ProviderEntries::label(*entry) + (entry->model.empty() ? "" : Dot + entry->model));
        } catch (const std::exception&) {
            out.clear();
        }
        self->candidates.set(std::move(out));
        self->announce();
    });
}

void ChatModel::prefer(const std::string& id)
{
    platform::MainQueue::post([weak = weak_from_this(), id] {
        auto self = weak.lock();
        if (!self)
            return;
        ai::ProviderConfigPtr config;
        try {
            config = self->ai->load();
        } catch (const std::exception&) {
            return;
        }
        std::vector<std::string> order;
        for (const auto& entry : config->providers)
            order.push_back(entry->id);
        const auto found = std::find(order.begin(), order.end(), id);
        if (found == order.end())
            return;
        std::rotate(order.begin(), found, found + 1);
        config->reorder(order);
        try {
            self->ai->save(*config);
        } catch (const std::exception&) {
            // The lists are refreshed from what is stored.
        }
        self->refreshCandidates();
        if (self->reloadModels && !self->m_app.expired())
            self->reloadModels();
    });
}

ChatModel::ShareLabel ChatModel::shareLabel(const std::shared_ptr<SessionTab>& tab) const
{
    if (!tab)
        return {"No terminal tab is active", false};
    const std::string name = tab->client ? tab->client->name : tab->name;
    if (tab->client && tab->client->aiAllowed)
        return {"Include recent output from " + name, true};
    return {name + " doesn't allow AI to see its output", false};
}

ChatModel::ActionLook ChatModel::describe(const ai::AssistantAction& action)
{
    if (action.name == "transfer")
        return {"Open Transfer files",
                "Opens the file transfer with the client and the folders already filled in. Nothing is copied until you "
                "press copy.",
                true};
    if (action.name == "files")
        return {"Open Files browser", "Opens the file browser for the connected client.", true};
    if (action.name == "snippets")
        return {"Open Snippets", "Opens your saved commands.", false};
    return {"New client", "Opens the form for a new saved connection.", false};
}

void ChatModel::run(const ai::AssistantAction& action, const ChatAnswer& reply)
{
    const auto app = m_app.lock();
    if (!app)
        return;
    const auto asked = reply.asked.lock();
    const std::optional<data::ClientRow> client = asked ? asked->client : std::nullopt;
    const auto settings = app->settingsCenter();
    if (action.name == "transfer") {
        if (settings && settings->openTransfer)
            settings->openTransfer(client);
    } else if (action.name == "files") {
        if (client && settings && settings->openFiles)
            settings->openFiles(*client);
    } else if (action.name == "snippets") {
        app->page.set(Page::Snippets);
    } else {
        app->newClient();
    }
}

std::optional<std::string> ChatModel::refusal(const std::string& line)
{
    for (const char32_t c : platform::Unicode::scalars(line))
        if ((c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F))
            return std::string(controlRefusal);
    return std::nullopt;
}

std::string ChatModel::putOnPrompt(ChatProposal& proposal)
{
    const auto tab = proposal.tab.lock();
    const auto refused = [&]() -> std::optional<std::string> {
        if (!tab)
            return proposal.label + " is closed.";
        if (auto control = refusal(proposal.command))
            return control;
        return core::AssistantToolbox::promptRefusal(tab->promptState(), proposal.label);
    };
    if (auto reason = refused())
        return proposal.note = *reason;
    if (!CompletionController::mayPutOnPrompt(proposal.command, CompletionController::shellOf(*tab)))
        return proposal.note = "Not put on the prompt.";
    // The question took its time: the tab is looked at again.
    if (auto reason = refused())
        return proposal.note = *reason;
    tab->insertText(proposal.command, SessionTab::Focus::Keep);
    return proposal.note = "On the prompt of " + proposal.label + ". It runs only if you press Return there.";
}

std::optional<std::string> ChatModel::insertLocal(const std::string& line)
{
    if (auto refused = refusal(line))
        return refused;
    const auto app = m_app.lock();
    const auto tabs = app ? TabsList::modelOf(app->tabs) : nullptr;
    if (!tabs)
        return std::nullopt;
    app->page.set(std::nullopt);
    const auto ready = [](const std::shared_ptr<SessionTab>& tab) {
        return tab && isConnected(*tab) && tab->clientProtocol() == "local";
    };
    std::shared_ptr<SessionTab> target = ready(tabs->current()) ? tabs->current() : nullptr;
    if (!target)
        for (const auto& tab : tabs->tabs.get())
            if (ready(tab)) {
                target = tab;
                break;
            }
    if (target) {
        tabs->setSelected(target->id);
        if (const auto current = tabs->current())
            current->activity.set(false);
        target->insertText(line);
        return std::nullopt;
    }
    tabs->newLocalTab(std::nullopt, AsAdministrator::No);
    if (auto opened = tabs->current())
        waitThenType(std::move(opened), line, 0);
    return std::nullopt;
}

// Looks at the new shell every quarter second, at most 80 times; once it is connected the
// text follows a moment later, so it lands on the prompt and not in the shell's start-up.
void ChatModel::waitThenType(std::shared_ptr<SessionTab> tab, std::string line, int checks)
{
    if (checks >= ShellChecks) {
        if (isConnected(*tab))
            m_after(SettleBeforeTyping, [tab, line] { tab->insertText(line); });
        return;
    }
    const auto next = [weak = weak_from_this(), tab, line, checks] {
        if (auto self = weak.lock())
            self->waitThenType(tab, line, checks + 1);
    };
    if (isConnected(*tab))
        next();
    else
        m_after(ShellCheckPause, next);
}

} // namespace ostrel::app

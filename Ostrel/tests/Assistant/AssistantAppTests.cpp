// The assistant in the running application: the center's rules over the real main window and
// tab model, the window host over real tabs (local shells, the sshd fixture), the chat over the
// real AI service answering from a loopback provider, the answer actions, the palette and the
// chat panel driven with QTest.

#include "ComposedApp.h"

#include "Ostrel/Assistant/AssistantCenter.h"
#include "Ostrel/Assistant/AssistantWindowHost.h"
#include "Ostrel/Assistant/ChatPanel.h"
#include "Ostrel/Assistant/SearchPalette.h"
#include "Ostrel/UI/Buttons.h"

#include "OstrelAppCore/AiService/AiService.h"
#include "OstrelAppCore/AiService/AssistantToolbox.h"
#include "OstrelAppCore/Control/ControlError.h"
#include "OstrelAI/Assistant/AssistantRunner.h"
#include "OstrelAI/Http/ChunkReader.h"
#include "OstrelAI/Http/URLSessionTransport.h"
#include "OstrelAI/Redactor.h"
#include "OstrelPlatform/Text.h"

#include "testsupport/HostileAnswers.h"
#include "testsupport/ProviderServer.h"
#include "testsupport/TempHome.h"

#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QToolButton>

#include <malloc.h>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
using namespace std::chrono_literals;

namespace {

struct Loopback {
    Loopback()
    {
        ai::URLSessionTransport::Options options;
        options.loopbackHosts = std::vector<std::string>{};
        ai::URLSessionTransport::setTestOptions(options);
    }
    ~Loopback() { ai::URLSessionTransport::setTestOptions(std::nullopt); }
};

testsupport::ProviderFixture streamed(const std::string& body)
{
    return testsupport::ProviderFixture::parse("HTTP 200\nContent-Type: text/event-stream\n\n" + body);
}

std::string chunk(const std::string& text)
{
    return "data: {\"choices\":[{\"delta\":{\"content\":" + ai::JSON(text).text() + "}}]}\n\n";
}

// Runs `work` on a worker while the main thread keeps serving its queue, as the assistant's
// worker would.
void onWorker(const std::function<void()>& work)
{
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done.load(); }, 60s));
    worker.join();
}

// The first widget of that class under `root` (these views have no meta-object of their own).
template <class T> T* find(const QWidget& root)
{
    for (auto* child : root.findChildren<QWidget*>())
        if (auto* typed = dynamic_cast<T*>(child))
            return typed;
    return nullptr;
}

class Assistant : public ComposedApp {
protected:
    std::shared_ptr<AssistantCenter> center() { return app->assistant(); }
    std::shared_ptr<ChatModel> chat() { return center()->chat; }

    std::shared_ptr<SessionTab> localTab()
    {
        windowed.model->newLocalTab(std::nullopt, AsAdministrator::No);
        auto tab = windowed.model->current();
        if (!tab || !settled(tab) || !connected(tab))
            return nullptr;
        waitFor([&] { return !tab->emulator->recentText(tab->emulator->rows()).empty(); }, 30s);
        return tab;
    }
    static bool connected(const std::shared_ptr<SessionTab>& tab)
    {
        return tab->session() && tab->session()->state() == sessions::SessionState::Connected;
    }

    // Entries of the loopback provider that pass the candidate rules.
    void models(std::vector<std::pair<std::string, std::string>> idsAndBases)
    {
        std::vector<ai::ProviderEntryPtr> entries;
        for (const auto& [id, base] : idsAndBases) {
            auto entry = std::make_shared<ai::ProviderEntry>();
            entry->id = id;
            entry->kind = "openai_compatible";
            entry->label = "Model " + id;
            entry->model = "m-" + id;
            entry->baseUrl = base;
            entry->tested = ai::TestResult{1, true, true, "Answered", std::nullopt};
            entries.push_back(entry);
        }
        center()->ai->save(ai::ProviderConfig(entries, {}, std::nullopt));
    }

    std::shared_ptr<ChatAnswer> lastAnswer()
    {
        const auto& items = chat()->items.get();
        for (auto it = items.rbegin(); it != items.rend(); ++it)
            if (it->answer)
                return it->answer;
        return nullptr;
    }
    bool answered() { return waitFor([&] { return !chat()->running.get(); }, 30s); }

    Loopback loopback;
};

} // namespace

TEST_F(Assistant, TheCenterIsInstalledWithTheTerminalHooks)
{
    startDemo();
    ASSERT_TRUE(center());
    EXPECT_TRUE(app->terminal().explainFailure);
    EXPECT_TRUE(app->terminal().aiComplete);
    EXPECT_TRUE(app->terminal().aiHasModel);
    // The demo's made-up backend: plan programs are not looked for on the search path.
    EXPECT_NE(app->session->config().url.find(AssistantFeature::demoMarker), std::string::npos);
    EXPECT_TRUE(chat()->toolbox);
    EXPECT_FALSE(app->terminal().aiHasModel("inline"));
}

TEST_F(Assistant, ToggleAndAskPickTheirTab)
{
    startDemo();
    ASSERT_TRUE(windowed.model->tabs->empty());
    // No tab: a new local shell opens, not as administrator, with the chat beside it.
    center()->toggle();
    ASSERT_EQ(windowed.model->tabs->size(), 1u);
    const auto first = windowed.model->current();
    EXPECT_EQ(first->panel.get(), SidePanel::Chat);
    EXPECT_EQ(first->name.find("administrator"), std::string::npos);
    EXPECT_EQ(chat()->focusRequest.get(), 1);

    // A page in front: the page goes, the chat stays; a second toggle closes it.
    app->page.set(Page::Settings);
    center()->toggle();
    EXPECT_EQ(app->page.get(), std::nullopt);
    EXPECT_EQ(first->panel.get(), SidePanel::Chat);
    center()->toggle();
    EXPECT_EQ(first->panel.get(), std::nullopt);

    // The files panel gives way to the chat.
    first->panel.set(SidePanel::Files);
    center()->toggle();
    EXPECT_EQ(first->panel.get(), SidePanel::Chat);

    // Asking beside a tab that is not current shows the chat there and leaves the selection.
    windowed.model->newLocalTab(std::nullopt, AsAdministrator::No);
    const auto second = windowed.model->current();
    app->page.set(Page::Home);
    center()->ask("why?", first);
    EXPECT_EQ(windowed.model->current(), second);
    EXPECT_EQ(app->page.get(), std::nullopt);
    EXPECT_EQ(first->panel.get(), SidePanel::Chat);
    EXPECT_EQ(second->panel.get(), std::nullopt);
}

TEST_F(Assistant, TheOrganisationsLockKeepsThePaletteShut)
{
    startDemo();
    center()->showSearch("web");
    EXPECT_TRUE(center()->searchShown.get());
    EXPECT_FALSE(center()->hits().empty());
    app->teamLocked.set(true);
    EXPECT_FALSE(center()->searchShown.get());     // closed as the lock came
    center()->showSearch("other");
    EXPECT_FALSE(center()->searchShown.get());
    EXPECT_EQ(center()->searchText.get(), "");
    EXPECT_TRUE(center()->hits().empty());
    center()->toggle();
    EXPECT_TRUE(windowed.model->tabs->empty());
    app->page.set(Page::Home);
    center()->run({core::SearchHit::Action{"Settings"}, "Settings", ""});
    EXPECT_EQ(app->page.get(), Page::Home);
}

TEST_F(Assistant, RunningHits)
{
    startDemo();
    struct Case { std::string action; std::optional<Page> page; };
    const Case cases[] = {
        {"Snippets", Page::Snippets}, {"Models", Page::Models}, {"People", Page::People}, {"Audit log", Page::Audit},
        {"Home", Page::Home}, {"Accounts", Page::Accounts}, {"Settings", Page::Settings},
        {"Transfer", std::nullopt},      // only part of a name: nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        app->page.set(std::nullopt);
        center()->showSearch("x");
        center()->run({core::SearchHit::Action{c.action}, c.action, ""});
        EXPECT_FALSE(center()->searchShown.get());
        EXPECT_EQ(center()->searchText.get(), "");
        EXPECT_EQ(app->page.get(), c.page);
    }
    center()->run({core::SearchHit::Action{"New local tab"}, "New local tab", ""});
    ASSERT_EQ(windowed.model->tabs->size(), 1u);
    const auto tab = windowed.model->current();
    windowed.model->newLocalTab(std::nullopt, AsAdministrator::No);
    center()->run({core::SearchHit::Tab{tab->id}, tab->title.get(), ""});
    EXPECT_EQ(windowed.model->current(), tab);

    // A client hit after the client went: the palette closes and no tab opens.
    const auto client = app->workspace.get()->clients().front();
    app->workspace.get()->deleteClient(client);
    const size_t tabs = windowed.model->tabs->size();
    center()->run({core::SearchHit::Client{client.id}, client.name, ""});
    EXPECT_EQ(windowed.model->tabs->size(), tabs);
    // A remaining client opens a tab through the launcher.
    const auto other = app->workspace.get()->clients().front();
    center()->run({core::SearchHit::Client{other.id}, other.name, ""});
    EXPECT_EQ(windowed.model->tabs->size(), tabs + 1);
    EXPECT_EQ(windowed.model->current()->clientId, other.id);
}

TEST_F(Assistant, TheWindowHostReportsRealTabs)
{
    signIn();
    const auto web = sshClient("web");
    AssistantWindowHost host(app, app->workspace.get(), [](const std::string&, const std::string&, const std::string&) { return core::HostAnswer::Yes; });
    EXPECT_FALSE(host.activeTab());
    EXPECT_FALSE(host.isOpen(web));

    const auto tab = connectFromCard("web");
    ASSERT_TRUE(tab);
    EXPECT_FALSE(host.isOpen(web));          // still connecting
    ASSERT_TRUE(settled(tab));
    ASSERT_TRUE(connected(tab));
    EXPECT_TRUE(host.isOpen(web));
    ASSERT_TRUE(host.activeTab());
    EXPECT_EQ(host.activeTab()->client()->id, web.id);
    EXPECT_EQ(host.activeTab()->name(), "web");
    app->page.set(Page::Settings);
    EXPECT_FALSE(host.activeTab());
    app->page.set(std::nullopt);

    // A split pane with the focus stands for the tab.
    windowed.model->split(tab);
    ASSERT_EQ(tab->splits.get().size(), 1u);
    const auto pane = tab->splits.get().front();
    tab->activeSplit = pane;
    auto active = std::dynamic_pointer_cast<AssistantWindowHost::Tab>(host.activeTab());
    ASSERT_TRUE(active);
    EXPECT_EQ(active->tab(), pane);

    // Files over the open connection, SFTP first.
    std::shared_ptr<core::RemoteFs> files;
    onWorker([&] { files = host.openFiles(web, {}); });
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->sftp());
    EXPECT_FALSE(files->home().empty());
    files->close();

    // A server that refuses the login gives the connection layer's sentence.
    core::ClientDraft draft;
    draft.name = "refused";
    draft.protocolName = "ssh";
    draft.host = testsupport::Sshd::shared().host();
    draft.port = testsupport::Sshd::shared().port();
    draft.username = "nobody-here";
    draft.options.auth = "password";
    draft.newSecret = core::ClientSecret{std::string("wrong"), std::nullopt, std::nullopt, std::nullopt};
    const auto refused = save(draft);
    std::string message;
    onWorker([&] {
        try {
            host.openFiles(refused, {});
        } catch (const core::ControlError& error) {
            message = error.what();
        }
    });
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.find("libssh2"), std::string::npos) << message;

    // Without the launcher the host says the person is signed out.
    const auto launcher = app->connections;
    app->connections = nullptr;
    onWorker([&] {
        try {
            host.openFiles(web, {});
        } catch (const core::ControlError& error) {
            message = error.what();
        }
    });
    app->connections = launcher;
    EXPECT_EQ(message, AssistantWindowHost::signedOut);
}

TEST_F(Assistant, RecentTextAndInsertOnALocalShell)
{
    startDemo();
    const auto tab = localTab();
    ASSERT_TRUE(tab);
    AssistantWindowHost::Tab wrapped(tab);
    type(tab, "printf 'row%s\\n' 1 2 3 4 5 6 7 8 9 10");
    // The last three lines: two of output and the prompt after them.
    ASSERT_TRUE(waitFor([&] { return wrapped.recentText(3).starts_with("row9\nrow10\n"); }, 30s)) << wrapped.recentText(3);
    const std::string last = wrapped.recentText(3);
    EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 2) << last;
    EXPECT_TRUE(wrapped.recentText(2).starts_with("row10\n"));
    EXPECT_EQ(wrapped.recentText(0), "");

    // Put on the prompt, not run: the marker file appears only after Return.
    testsupport::TempDir dir("ostrel-assistant-insert");
    const std::string marker = (dir / "ran").string();
    EXPECT_EQ(chat()->insertLocal("touch " + marker), std::nullopt);
    ASSERT_TRUE(shows(tab, "touch " + marker));
    EXPECT_FALSE(fs::exists(marker));
    auto* view = dynamic_cast<TabTerminalView&>(tab->view()).widget();
    QTest::keyClick(view, Qt::Key_Return);
    EXPECT_TRUE(waitFor([&] { return fs::exists(marker); }, 30s));

    // A line with a control character is never typed.
    EXPECT_EQ(chat()->insertLocal("echo \x1b[2J"), std::string(ChatModel::controlRefusal));
    EXPECT_EQ(chat()->insertLocal("echo a\rrm -rf x"), std::string(ChatModel::controlRefusal));
    EXPECT_EQ(ChatModel::refusal("echo \xC2\x9B"), std::string(ChatModel::controlRefusal));
    EXPECT_EQ(ChatModel::refusal("printf 'a\tb'"), std::nullopt);
}

TEST_F(Assistant, AnInsertWithoutAReadyShellOpensOne)
{
    startDemo();
    // No tab at all: a new local shell is opened for the line.
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
    auto model = ChatModel::make(center()->ai, app, nullptr, [&](std::chrono::milliseconds delay, std::function<void()> task) {
        timers.emplace_back(delay, std::move(task));
    });
    EXPECT_EQ(model->insertLocal("echo waited"), std::nullopt);
    ASSERT_EQ(windowed.model->tabs->size(), 1u);
    const auto tab = windowed.model->current();
    ASSERT_TRUE(settled(tab));
    ASSERT_TRUE(connected(tab));
    // Checks a quarter second apart until the shell is up, then one pause before typing.
    while (!timers.empty() && timers.back().first == 250ms) {
        auto next = std::move(timers.back().second);
        timers.pop_back();
        next();
    }
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers.back().first, 700ms);
    waitFor([&] { return !tab->emulator->recentText(tab->emulator->rows()).empty(); }, 30s);
    timers.back().second();
    EXPECT_TRUE(shows(tab, "echo waited"));
}

TEST_F(Assistant, TheChatTurnsTheStreamIntoAnAnswer)
{
    startDemo();
    testsupport::ProviderServer server;
    // Nothing set up: the set-up notice shows and the question waits in the field.
    chat()->input.set("hello");
    chat()->ask("  hello \n", nullptr);
    EXPECT_EQ(chat()->input.get(), "hello");
    EXPECT_FALSE(chat()->running.get());
    ASSERT_EQ(chat()->items.get().size(), 2u);
    EXPECT_EQ(chat()->items.get().back().kind, ChatItem::Kind::Setup);

    server.route("/a/v1/chat/completions", testsupport::ProviderFixture::json(500, R"({"error":{"message":"down"}})"));
    server.route("/b/v1/chat/completions",
                 streamed(chunk("Try this:\n") + chunk("```remote\nls -la\n```\n") + "data: [DONE]\n\n"));
    models({{"a", server.url() + "/a/v1"}, {"b", server.url() + "/b/v1"}});
    chat()->refreshCandidates();
    ASSERT_TRUE(waitFor([&] { return chat()->candidates.get().size() == 2; }));
    EXPECT_EQ(chat()->candidates.get().front().second, "Model a \u00B7 m-a");

    chat()->ask("   ", nullptr);
    EXPECT_FALSE(chat()->running.get());
    chat()->ask("list files", nullptr);
    EXPECT_TRUE(chat()->running.get());
    chat()->ask("ignored while running", nullptr);
    ASSERT_TRUE(answered());
    const auto answer = lastAnswer();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->done.get());
    EXPECT_EQ(answer->live.get(), "");
    ASSERT_EQ(answer->blocks.get().size(), 2u);
    EXPECT_EQ(answer->blocks.get()[1].kind, ai::BlockKind::Command);
    EXPECT_EQ(answer->blocks.get()[1].target, "remote");
    EXPECT_TRUE(answer->meta.get().starts_with("Model b \u00B7 m-b \u00B7 ")) << answer->meta.get();
    ASSERT_EQ(answer->notes.get().size(), 1u);
    EXPECT_TRUE(answer->notes.get()[0].starts_with("Model a couldn't answer (")) << answer->notes.get()[0];
    EXPECT_TRUE(answer->notes.get()[0].ends_with("); trying the next model."));
    ASSERT_EQ(chat()->history.size(), 2u);
    EXPECT_EQ(chat()->history[0].content, "list files");
    EXPECT_EQ(chat()->history[1].role, ai::ChatRole::Assistant);
    // No tab: no screen, no client, and the default target is this computer.
    EXPECT_FALSE(answer->context.clientName);
    EXPECT_FALSE(answer->context.screen);

    // Every model fails: the service's sentence and notes, nothing kept.
    server.route("/b/v1/chat/completions", testsupport::ProviderFixture::json(500, R"({"error":{"message":"down"}})"));
    chat()->ask("again", nullptr);
    ASSERT_TRUE(answered());
    EXPECT_TRUE(lastAnswer()->error.get());
    EXPECT_EQ(lastAnswer()->notes.get().size(), 2u);
    EXPECT_EQ(lastAnswer()->meta.get(), "");
    EXPECT_EQ(chat()->history.size(), 2u);

    // Preferring the second model saves the new order and reloads the list.
    chat()->prefer("b");
    ASSERT_TRUE(waitFor([&] { return chat()->candidates.get().front().first == "b"; }));
    EXPECT_EQ(center()->ai->load()->providers.front()->id, "b");
}

// An answer as long as one event of a stream may be, told in one event or in a great many small
// ones, costs a few times its size on its whole road from the provider's body to the answer's
// view, and so does one whole JSON answer to the service's caller: one of just under 8 MiB in one
// event made the process some 75 MB larger, copied from the body's buffer into its line, its
// event, its JSON tree and out again. The answer's text is cut long before the view.
TEST_F(Assistant, AHugeAnswerCostsAFewTimesItsSizeOnItsWholeRoad)
{
    startDemo();
    testsupport::ProviderServer server;
    models({{"a", server.url() + "/v1"}});
    const size_t size = ai::ChunkReader::MaxRead - (64u << 10);
    std::string text;
    text.reserve(size);
    while (text.size() + 10 <= size)
        text += "disk full ";
    std::string pieces;
    for (size_t at = 0; at < text.size(); at += 4096)
        pieces += chunk(text.substr(at, 4096));
    struct Case {
        const char* name;
        testsupport::ProviderFixture answer;
    };
    Case cases[] = {
        {"one event", streamed(chunk(text) + "data: [DONE]\n\n")},
        {"many events", streamed(pieces + "data: [DONE]\n\n")},
    };
    pieces = {};
    // The provider server's copy of the answer and the transport's queue, in this process too,
    // come to about twice its size.
    const uint64_t bound = 6 * uint64_t{size} + (5u << 20);
    const std::string cut = ai::AssistantRunner::cutSentence();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/v1/chat/completions", std::move(c.answer));
        c.answer = {};
        // What the case before let go goes back to the system, so this one's peak is its own.
        malloc_trim(0);
        const testsupport::PeakMemory peak;
        chat()->ask("tell me everything", nullptr);
        const auto answer = lastAnswer();
        ASSERT_TRUE(answer);
        QScrollArea list;
        list.setWidgetResizable(true);
        auto* view = new AnswerView(answer, chat());
        list.setWidget(view);
        list.resize(ChatPanelView::Width, 700);
        list.show();
        ASSERT_TRUE(answered());
        ASSERT_TRUE(answer->error.get() == std::nullopt) << *answer->error.get();
        ASSERT_FALSE(answer->blocks.get().empty());
        EXPECT_TRUE(waitFor([&] {
            for (auto* shown : list.findChildren<QTextEdit*>())
                if (shown->toPlainText().contains(QString::fromStdString(cut)))
                    return true;
            return false;
        }, 30s));
        EXPECT_LT(peak.riseBytes(), bound) << "an answer of " << size << " bytes";
    }

    server.route("/v1/chat/completions",
                 testsupport::ProviderFixture::json(200, ai::JSON{{"choices", ai::JSON::array({ai::JSON{
                                                                  {"message", ai::JSON{{"content", text}}}}})}}.text()));
    text = {};
    malloc_trim(0);
    const testsupport::PeakMemory peak;
    std::optional<std::string> whole;
    onWorker([&] { whole = center()->ai->complete("Answer.", "tell me everything", ai::AiSlot::Chat, {}); });
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->ends_with(cut));
    EXPECT_LT(peak.riseBytes(), bound) << "a whole answer of " << size << " bytes";
}

TEST_F(Assistant, StoppingAndClearing)
{
    startDemo();
    testsupport::ProviderServer server;
    server.route("/v1/chat/completions",
                 streamed(chunk("Part one") + "<<<pause 20000>>>" + chunk(" and two") + "data: [DONE]\n\n"));
    models({{"a", server.url() + "/v1"}});
    chat()->ask("slow", nullptr);
    ASSERT_TRUE(waitFor([&] { return lastAnswer() && lastAnswer()->live.get() == "Part one"; }, 30s));
    chat()->work->cancel.cancel();
    ASSERT_TRUE(answered());
    EXPECT_TRUE(lastAnswer()->done.get());
    EXPECT_EQ(lastAnswer()->meta.get(), "Stopped.");
    EXPECT_EQ(lastAnswer()->live.get(), "Part one");
    EXPECT_TRUE(lastAnswer()->blocks.get().empty());
    EXPECT_TRUE(chat()->history.empty());

    // Clearing during an answer: one hint at once, and nothing late reaches the conversation.
    chat()->ask("slow again", nullptr);
    ASSERT_TRUE(waitFor([&] { return lastAnswer() && lastAnswer()->live.get() == "Part one"; }, 30s));
    const auto stale = lastAnswer();
    chat()->clear();
    ASSERT_EQ(chat()->items.get().size(), 1u);
    EXPECT_EQ(chat()->items.get()[0].kind, ChatItem::Kind::Hint);
    EXPECT_TRUE(chat()->running.get());
    chat()->ask("in that moment", nullptr);
    ASSERT_TRUE(answered());
    EXPECT_EQ(chat()->items.get().size(), 1u);
    EXPECT_TRUE(chat()->history.empty());
    EXPECT_EQ(stale->live.get(), "Part one");
}

TEST_F(Assistant, ShareLabelsAndTheLocalContext)
{
    startDemo();
    const auto tab = localTab();
    ASSERT_TRUE(tab);
    EXPECT_EQ(chat()->shareLabel(nullptr), (ChatModel::ShareLabel{"No terminal tab is active", false}));
    EXPECT_EQ(chat()->shareLabel(tab), (ChatModel::ShareLabel{tab->name + " doesn't allow AI to see its output", false}));

    testsupport::ProviderServer server;
    server.route("/v1/chat/completions", streamed(chunk("```\necho hi\n```") + "data: [DONE]\n\n"));
    models({{"a", server.url() + "/v1"}});
    chat()->ask("what now?", tab);
    ASSERT_TRUE(answered());
    const auto answer = lastAnswer();
    EXPECT_EQ(answer->context.clientName, tab->name);
    EXPECT_EQ(answer->context.protocolName, "local");
    EXPECT_FALSE(answer->context.screen);
    ASSERT_EQ(answer->blocks.get().size(), 1u);
    EXPECT_EQ(answer->blocks.get()[0].target, "local");
    EXPECT_EQ(server.requests().at(0).body.find("Recent terminal output"), std::string::npos);
}

TEST_F(Assistant, AnswerActions)
{
    startDemo();
    struct Case { std::string name; std::string label; bool needsClient; };
    const Case cases[] = {
        {"transfer", "Open Transfer files", true}, {"files", "Open Files browser", true},
        {"snippets", "Open Snippets", false}, {"new-client", "New client", false}, {"Transfer", "New client", false},
    };
    for (const auto& c : cases) {
        const auto look = ChatModel::describe({c.name, {}, {}, {}});
        EXPECT_EQ(look.label, c.label) << c.name;
        EXPECT_EQ(look.needsClient, c.needsClient) << c.name;
    }
    ChatAnswer answer;
    chat()->run({"snippets", {}, {}, {}}, answer);
    EXPECT_EQ(app->page.get(), Page::Snippets);
    std::optional<std::optional<data::ClientRow>> transferred;
    app->settingsCenter()->openTransfer = [&](const std::optional<data::ClientRow>& from) { transferred = from; };
    chat()->run({"transfer", std::string("/srv"), std::string("/tmp"), std::nullopt}, answer);
    ASSERT_TRUE(transferred);
    EXPECT_EQ(*transferred, std::nullopt);      // no asking tab: this computer
    bool filesOpened = false;
    app->settingsCenter()->openFiles = [&](const data::ClientRow&) { filesOpened = true; };
    chat()->run({"files", {}, {}, {}}, answer);
    EXPECT_FALSE(filesOpened);
}

TEST_F(Assistant, ThePaletteInTheMainWindow)
{
    startDemo();
    auto* overlay = find<SearchOverlay>(*windowed.window);
    ASSERT_TRUE(overlay);
    EXPECT_FALSE(overlay->isVisible());
    center()->showSearch("");
    ASSERT_TRUE(waitFor([&] { return overlay->isVisible(); }));
    auto* palette = overlay->palette();
    EXPECT_EQ(palette->rowCount(), 0);
    EXPECT_EQ(palette->listHeight(), 0);
    QTest::keyClick(palette->field(), Qt::Key_Down);
    EXPECT_EQ(palette->index(), 0);

    QTest::keyClicks(palette->field(), "s");
    const int n = palette->rowCount();
    ASSERT_GE(n, 3);
    EXPECT_EQ(palette->listHeight(), std::min(372, 45 * n + 12));
    QTest::keyClick(palette->field(), Qt::Key_Up);
    EXPECT_EQ(palette->index(), n - 1);
    QTest::keyClick(palette->field(), Qt::Key_Down);
    EXPECT_EQ(palette->index(), 0);
    QTest::keyClick(palette->field(), Qt::Key_Down);
    EXPECT_EQ(palette->index(), 1);
    QTest::keyClicks(palette->field(), "e");     // typing goes back to the first row
    EXPECT_EQ(palette->index(), 0);

    // Escape closes it and empties the text; a click outside does the same.
    QTest::keyClick(palette->field(), Qt::Key_Escape);
    EXPECT_FALSE(center()->searchShown.get());
    EXPECT_EQ(center()->searchText.get(), "");
    EXPECT_FALSE(overlay->isVisible());
    center()->showSearch("settings");
    ASSERT_TRUE(overlay->isVisible());
    QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(5, overlay->height() - 5));
    EXPECT_FALSE(center()->searchShown.get());

    // Return runs the highlighted row: a question goes to the assistant.
    center()->showSearch("");
    QTest::keyClicks(palette->field(), "? how do I list files");
    ASSERT_EQ(palette->rowCount(), 1);
    QTest::keyClick(palette->field(), Qt::Key_Return);
    EXPECT_FALSE(center()->searchShown.get());
    ASSERT_TRUE(windowed.model->current());
    EXPECT_EQ(windowed.model->current()->panel.get(), SidePanel::Chat);
    EXPECT_EQ(chat()->items.get().back().kind, ChatItem::Kind::Setup);
    // The question asked from the palette was dropped: it waits in the chat's field.
    EXPECT_EQ(chat()->input.get(), "how do I list files");
}

TEST_F(Assistant, TheChatPanelBesideATab)
{
    startDemo();
    testsupport::ProviderServer server;
    server.route("/v1/chat/completions",
                 streamed(chunk("Run:\n```remote\ncd /tmp\n\nls -la   \nwc -l x\n```\n") + "data: [DONE]\n\n"));
    models({{"a", server.url() + "/v1"}});
    const auto tab = localTab();
    ASSERT_TRUE(tab);
    center()->toggle();
    ASSERT_EQ(tab->panel.get(), SidePanel::Chat);
    ChatPanelBody* body = nullptr;
    ASSERT_TRUE(waitFor([&] {
        body = find<ChatPanelBody>(*windowed.window);
        return body && body->isVisible();
    }));
    EXPECT_TRUE(waitFor([&] { return body->modelMenu()->isVisible(); }));
    EXPECT_FALSE(body->shareBox()->isEnabled());
    EXPECT_TRUE(body->toolsBox()->isChecked());

    // Return with a blank field sends nothing; a question sends and the button reads Stop.
    QTest::keyClick(body->questionField(), Qt::Key_Return);
    EXPECT_EQ(chat()->items.get().size(), 1u);
    QTest::keyClicks(body->questionField(), "how many lines?");
    EXPECT_EQ(chat()->input.get(), "how many lines?");
    QTest::keyClick(body->questionField(), Qt::Key_Return);
    EXPECT_EQ(body->questionField()->toPlainText(), "");
    ASSERT_TRUE(answered());
    EXPECT_EQ(body->sendButton()->text(), "Ask");

    CommandBox* box = nullptr;
    ASSERT_TRUE(waitFor([&] { return (box = find<CommandBox>(*body)) != nullptr; }));
    EXPECT_EQ(box->whereText().toStdString(), "Runs on " + tab->name);
    EXPECT_EQ(box->line(), "cd /tmp && ls -la && wc -l x");
    box->copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "cd /tmp && ls -la && wc -l x");
    // The asked tab is a local shell that is connected: the remote box types into it.
    box->insert();
    EXPECT_EQ(box->note(), "");
    EXPECT_TRUE(shows(tab, "cd /tmp && ls -la && wc -l x"));
    tab->close();
    box->insert();
    EXPECT_EQ(box->note(), "That session is no longer connected.");

    // The tools switch writes the vault setting.
    body->toolsBox()->click();
    EXPECT_EQ(app->workspace.get()->setting(core::AssistantToolbox::masterSetting), "off");
    EXPECT_FALSE(chat()->toolsOn.get());
    body->toolsBox()->click();
    EXPECT_EQ(app->workspace.get()->setting(core::AssistantToolbox::masterSetting), std::nullopt);

    body->close();
    EXPECT_EQ(tab->panel.get(), std::nullopt);
}

// Command completion on an SSH tab that shows the client's saved password, printed in two
// colours: the screen it sends with a command written from a description (Ctrl+I) and with the
// suggestion after a pause in typing is masked as the assistant's is, and no piece of
// PieceLength characters of the password reaches the provider.
TEST_F(Assistant, CompletionNeverSendsTheClientsSavedSecretToTheModel)
{
    signIn();
    testsupport::ProviderServer server;
    server.route("/v1/chat/completions",
                 testsupport::ProviderFixture::json(200, R"({"choices":[{"message":{"role":"assistant","content":"ls -la"}}]})"));
    models({{"a", server.url() + "/v1"}});
    // The same model for the inline suggestion.
    auto config = center()->ai->load();
    center()->ai->save(ai::ProviderConfig(config->providers, {"a"}, std::nullopt));

    const std::string password = "Tq8vLw3Zr6Ny1Kp4Hs7Jd";
    auto& sshd = testsupport::Sshd::shared();
    core::ClientDraft draft;
    draft.name = "web";
    draft.protocolName = "ssh";
    draft.host = sshd.host();
    draft.port = sshd.port();
    draft.username = testsupport::sshTestAccount().user;
    draft.aiAllowed = true;
    draft.options.shellIntegration = false;
    draft.newSecret = core::ClientSecret{password, fileText(sshd.clientKeyPath(testsupport::SshKeyKind::Ed25519)),
                                         std::nullopt, std::nullopt};
    save(draft);
    // Another saved client's password, as a file on the host may hold it.
    const std::string other = "Mz5cXv9Bq2Wn7Rt4Ld";
    core::ClientDraft db;
    db.name = "db";
    db.protocolName = "ssh";
    db.host = "db.example.test";
    db.newSecret = core::ClientSecret{other, std::nullopt, std::nullopt, std::nullopt};
    save(db);
    const auto tab = connectFromCard("web");
    ASSERT_TRUE(tab);
    ASSERT_TRUE(settled(tab));
    ASSERT_TRUE(connected(tab));
    // Typed once the shell's prompt is there, so the line shows whole.
    ASSERT_TRUE(waitFor([&] { return tab->emulator->textBeforeCursor(10).ends_with("$ "); }, 30s));
    type(tab, QString::fromStdString("printf '%s\\033[31m%s\\033[0m\\n' " + password.substr(0, 11) + " " + password.substr(11)));
    ASSERT_TRUE(shows(tab, password));
    type(tab, QString::fromStdString("echo db: " + other));
    ASSERT_TRUE(shows(tab, "\ndb: " + other));

    // Ctrl+I asks for a description, then for the command.
    struct Describes final : AlertPresenter {
        AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
        {
            AlertAnswer answer;
            answer.button = 0;
            answer.texts.assign(alert.fields.size(), "list the files");
            return answer;
        }
    };
    Prompts::setPresenter(std::make_shared<Describes>());
    auto* view = dynamic_cast<TabTerminalView&>(tab->view()).widget();
    QTest::keyClick(view, Qt::Key_I, Qt::ControlModifier);
    ASSERT_TRUE(waitFor([&] { return server.requestCount() >= 1; }, 30s));
    // After the answer is on the prompt, a pause in typing asks for the rest of the line.
    ASSERT_TRUE(shows(tab, "ls -la"));
    QTest::keyClicks(view, " /et");
    EXPECT_TRUE(waitFor([&] { return server.requestCount() >= 2; }, 30s));

    for (const auto& request : server.requests()) {
        SCOPED_TRACE(request.body);
        EXPECT_NE(request.body.find("printf"), std::string::npos);   // the screen went with it
        for (const std::string& secret : {password, other})
            for (size_t at = 0; at + ai::Redactor::PieceLength <= secret.size(); ++at)
                EXPECT_EQ(request.body.find(secret.substr(at, ai::Redactor::PieceLength)), std::string::npos);
    }
}

// On an SSH tab only the shell's own marks tell that it waits at its prompt: the server's pty
// is not this computer's to look at. Without the marks (the shell integration off, the common
// case) nothing is put on the line. With them, a program run from the marked prompt (cat here,
// as a database client, a root shell or a nested ssh would be) holds the tab until the next
// mark, also when it started while the danger question was up.
TEST_F(Assistant, PutOnPromptOnAnSshTabGoesOnlyOntoAMarkedPrompt)
{
    signIn();
    sshClient("web");
    const auto plain = connectFromCard("web");
    ASSERT_TRUE(plain);
    ASSERT_TRUE(settled(plain));
    ASSERT_TRUE(connected(plain));
    ASSERT_TRUE(waitFor([&] { return plain->emulator->textBeforeCursor(10).ends_with("$ "); }, 20s))
        << screenText(*plain->emulator);
    EXPECT_EQ(plain->promptState(), core::PromptState::Unknown);
    ChatProposal unmarked{"ls", "web", plain, {}};
    EXPECT_EQ(chat()->putOnPrompt(unmarked), "Ostrel can't tell whether web is at its shell prompt (its shell doesn't "
                                             "report its prompts), so nothing can be put on it.");
    EXPECT_EQ(plain->prompt.line, "");
    windowed.model->closeAll();

    const auto account = testsupport::accountWithShell("ostrelbash", "/bin/bash");
    if (!account)
        GTEST_SKIP() << "an account whose login shell is bash needs root";
    testsupport::SshdConfig config;
    config.extraLines = {"AllowUsers " + account->user};
    testsupport::Sshd sshd(config);
    core::ClientDraft draft = sshDraft("marked", sshd, account->user);
    draft.options.shellIntegration = true;
    const auto tab = windowed.model->make(save(draft), app->connections);
    ASSERT_TRUE(tab);
    windowed.model->add(tab);
    if (!tab->session() && !tab->connecting.get())
        tab->connect();
    ASSERT_TRUE(settled(tab));
    ASSERT_TRUE(connected(tab)) << sshd.logTail();
    const auto ready = [&] { return waitFor([&] { return tab->promptState() == core::PromptState::Ready; }, 20s); };
    ASSERT_TRUE(ready()) << screenText(*tab->emulator);
    auto* view = dynamic_cast<TabTerminalView&>(tab->view()).widget();
    // cat ends at the end of its input (Ctrl+D on an empty line), and the hook marks the prompt.
    const auto endCat = [&] {
        QTest::keyClick(view, Qt::Key_D, Qt::ControlModifier);
        return ready();
    };

    type(tab, "cat");
    ASSERT_TRUE(shows(tab, "$ cat"));
    EXPECT_TRUE(waitFor([&] { return tab->promptState() == core::PromptState::ProgramRunning; }, 5s));
    ChatProposal intoCat{"ls", "marked", tab, {}};
    EXPECT_EQ(chat()->putOnPrompt(intoCat), "A program is running in marked, so nothing can be put on its prompt.");
    ASSERT_TRUE(endCat()) << screenText(*tab->emulator);

    // The danger question takes its time; meanwhile cat starts. The answer Put finds it running.
    struct StartsCatThenPuts final : AlertPresenter {
        std::function<void()> meanwhile;
        std::vector<std::string> titles;
        AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
        {
            titles.push_back(alert.messageText);
            meanwhile();
            AlertAnswer answer;
            answer.button = 0;
            return answer;
        }
    };
    auto asks = std::make_shared<StartsCatThenPuts>();
    asks->meanwhile = [&] { type(tab, "cat"); };
    Prompts::setPresenter(asks);
    ChatProposal dangerous{"rm -rf ~", "marked", tab, {}};
    EXPECT_EQ(chat()->putOnPrompt(dangerous), "A program is running in marked, so nothing can be put on its prompt.");
    Prompts::setPresenter(alerts);
    EXPECT_EQ(asks->titles, std::vector<std::string>{"Check this command"});
    EXPECT_EQ(screenText(*tab->emulator).find("rm -rf"), std::string::npos) << screenText(*tab->emulator);
    windowed.model->closeAll();
}

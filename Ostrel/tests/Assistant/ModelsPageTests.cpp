// The AI models page: its model over the demo root state's real vault and AI service, tests and
// model lists answered by the loopback provider server, the flow layout's rule, the provider
// dialog's checks and saved-secret rule, and the page in the demo application's main window.

#include "ComposedApp.h"

#include "Ostrel/Assistant/AssistantCenter.h"
#include "Ostrel/Assistant/ModelDialog.h"
#include "Ostrel/Assistant/ModelsModel.h"
#include "Ostrel/Assistant/ModelsPage.h"
#include "Ostrel/UI/Desktop.h"
#include "Ostrel/UI/Fields.h"

#include "OstrelAppCore/AiService/AiService.h"
#include "OstrelAI/Cli/CliLogin.h"
#include "OstrelAI/Cli/SubscriptionCli.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelAI/Http/URLSessionTransport.h"
#include "OstrelVault/VaultStore.h"

#include "testsupport/Archives.h"
#include "testsupport/HttpServer.h"
#include "testsupport/ProviderServer.h"
#include "testsupport/TlsFront.h"
#include "testsupport/TempHome.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <sys/stat.h>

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

template <class T> T* find(const QWidget& root)
{
    for (auto* child : root.findChildren<QWidget*>())
        if (auto* typed = dynamic_cast<T*>(child))
            return typed;
    return nullptr;
}

const ai::ProviderDescriptor& row(const std::string& kind)
{
    return *ai::ProviderCatalog::find(kind);
}

class Models : public ComposedApp {
protected:
    std::shared_ptr<ModelsModel> model() { return app->assistant()->models; }
    // What a second service of the same period reads from the vault.
    ai::ProviderConfigPtr stored()
    {
        return core::AiService::make(*app->session, std::nullopt, nullptr, false)->load();
    }
    ai::ProviderForm form(const std::string& kind, const std::string& base, std::string key = "sk-test-key-000111")
    {
        ai::ProviderForm out;
        out.kind = kind;
        out.baseUrl = base;
        out.model = "m1";
        out.fields = {{"apiKey", std::move(key)}};
        return out;
    }
    bool tested() { return waitFor([&] { return model()->note.get() != "Testing\u2026 this sends one short request to the model."; }, 30s); }

    Loopback loopback;
};

// The plan cards' watchers tick when the test says so.
struct SteppedTimer {
    struct Tick {
        std::function<void()> run;
        std::shared_ptr<bool> live;
    };
    std::vector<Tick> ticks;
    ModelsModel::Timer timer()
    {
        return [this](std::chrono::milliseconds, std::function<void()> run) {
            auto live = std::make_shared<bool>(true);
            ticks.push_back({std::move(run), live});
            return std::function<void()>([live] { *live = false; });
        };
    }
    size_t running() const
    {
        return static_cast<size_t>(std::count_if(ticks.begin(), ticks.end(), [](const Tick& t) { return *t.live; }));
    }
    void step()
    {
        const auto now = ticks;
        for (const auto& tick : now)
            if (*tick.live)
                tick.run();
    }
};

// Stand-ins for the vendors' programs, first on a PATH the test sets.
struct PlanPrograms {
    testsupport::TempDir folder{"ostrel-plans"};
    std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::filesystem::path flag = folder / "signed-in";

    PlanPrograms()
    {
        add("claude", "case \"$1 $2\" in\n"
                      "'auth status') if [ -e '" + flag.string() + "' ]; then echo '{\"loggedIn\": true}'; "
                      "else echo '{\"loggedIn\": false}'; fi ;;\n"
                      "'auth logout') rm -f '" + flag.string() + "' ;;\n"
                      "'auth login') echo 'Visit https://claude.example/oauth?state=1 to sign in'\n"
                      "  read answer\n"
                      "  [ \"$answer\" = good-code ] && { touch '" + flag.string() + "'; exit 0; }\n"
                      "  echo 'That code was not accepted'; exit 1 ;;\n"
                      "esac\n");
        add("codex", "case \"$1 $2\" in\n"
                     "'login status') echo 'Not logged in'; exit 1 ;;\n"
                     "'login --device-auth') echo 'Open https://auth.example/device'; echo 'Enter this one-time code ABCD-EFGH2'; "
                     "exec sleep 600 ;;\n"
                     "esac\n");
        ::setenv("PATH", (folder.path().string() + ":/usr/bin:/bin").c_str(), 1);
    }
    ~PlanPrograms() { ::setenv("PATH", savedPath.c_str(), 1); }
    void add(const std::string& name, const std::string& script)
    {
        const auto path = folder / name;
        std::ofstream(path) << "#!/bin/sh\n" << script;
        ::chmod(path.c_str(), 0755);
    }
};

} // namespace

TEST_F(Models, TheModelKeepsEveryChangeInTheVault)
{
    startDemo();
    auto models = model();
    EXPECT_EQ(models->version.get(), 0);
    models->reload();
    EXPECT_EQ(models->version.get(), 1);
    EXPECT_EQ(models->summary(), "No model is set up yet. Add one below to turn on the assistant and AI suggestions.");
    EXPECT_EQ(models->planLine(ModelsModel::plans().front()), "Needs the vendor's program installed first.");

    testsupport::ProviderServer server;
    server.route("/v1/chat/completions",
                 testsupport::ProviderFixture::json(200, R"({"choices":[{"message":{"content":"OK"}}]})"));
    models->saveAndTest(form("openai_compatible", server.url() + "/v1"));
    ASSERT_TRUE(tested());
    EXPECT_FALSE(models->noteIsError.get()) << models->note.get();
    ASSERT_EQ(models->config.get()->known().size(), 1u);
    const auto first = models->config.get()->known().front();
    EXPECT_TRUE(first->tested);
    EXPECT_EQ(models->status(*first).good, true);
    EXPECT_EQ(models->summary(), "The assistant answers with A model on your own hardware (m1).");
    EXPECT_NE(models->detail(*first).find("m1   tested "), std::string::npos) << models->detail(*first);

    // A second entry; moves, switches and the cap, each read back from the vault.
    models->saveAndTest(form("openai_compatible", server.url() + "/v1", "sk-other-key-2222"));
    ASSERT_TRUE(tested());
    ASSERT_EQ(models->config.get()->known().size(), 2u);
    const std::string a = models->config.get()->known()[0]->id, b = models->config.get()->known()[1]->id;
    const int64_t before = models->version.get();
    models->move(0, -1);      // out of range: saved as it is
    EXPECT_EQ(models->version.get(), before + 1);
    models->move(0, 1);
    EXPECT_EQ(stored()->providers.front()->id, b);
    models->setInline(*models->config.get()->find(a), true);
    models->setInline(*models->config.get()->find(a), true);
    EXPECT_EQ(stored()->inlineOrder, std::vector<std::string>{a});
    models->setPhoneAllowed(*models->config.get()->find(a), false);
    EXPECT_FALSE(stored()->find(a)->phoneAllowed);
    models->setEnabled(*models->config.get()->find(a), false);
    EXPECT_FALSE(stored()->find(a)->enabled);
    EXPECT_EQ(models->status(*models->config.get()->find(a)).text, "Off");
    ai::ProviderEntry gone;
    gone.id = "not-there";
    models->setEnabled(gone, true);
    EXPECT_EQ(models->note.get(), "That model is no longer in the list");
    EXPECT_TRUE(models->noteIsError.get());

    struct Cap { std::string typed; std::optional<double> stored; bool refused; };
    const Cap caps[] = {{"$$12.5", 12.5, false}, {"  20 ", 20.0, false}, {"0", 0.0, false}, {"$ 5", 0.0, true},
                        {"5$", 0.0, true},       {"1,000", 0.0, true},   {"-3", 0.0, true}, {"   ", std::nullopt, false},
                        {"3.999", 3.999, false}};
    for (const auto& c : caps) {
        SCOPED_TRACE(c.typed);
        const auto was = stored()->monthlyCapUsd;
        models->capText.set(c.typed);
        models->setCap();
        EXPECT_EQ(models->noteIsError.get(), c.refused);
        EXPECT_EQ(stored()->monthlyCapUsd, c.refused ? was : c.stored);
    }
    // The field shows what is stored, not a rounded form of it.
    models->reload();
    EXPECT_EQ(models->capText.get(), "3.999");
    EXPECT_EQ(Spending::headline(*models), "$0.00 spent on paid API calls of a $4.00 cap.");

    // Removal asks first; the entry, its inline id and its key go in one save.
    auto denied = ModelsModel::make(app->assistant()->ai, app, [](auto&&...) { return false; });
    denied->reload();
    denied->remove(*denied->config.get()->find(a));
    EXPECT_EQ(stored()->providers.size(), 2u);
    auto confirmed = ModelsModel::make(app->assistant()->ai, app, [](auto&&...) { return true; });
    confirmed->reload();
    confirmed->remove(*confirmed->config.get()->find(a));
    EXPECT_EQ(stored()->providers.size(), 1u);
    EXPECT_TRUE(stored()->inlineOrder.empty());
    EXPECT_EQ(app->session->vault()->data()->settings.at("ai_config").find("sk-test-key-000111"), std::string::npos);
}

TEST_F(Models, ATestThatFailsAndASaveThatFails)
{
    startDemo();
    auto models = model();
    models->reload();
    testsupport::ProviderServer server;
    server.route("/v1/chat/completions", testsupport::ProviderFixture::json(401, R"({"error":{"message":"bad key"}})"));
    models->saveAndTest(form("openai_compatible", server.url() + "/v1"));
    ASSERT_TRUE(tested());
    EXPECT_TRUE(models->note.get().starts_with("The test failed: ")) << models->note.get();
    EXPECT_TRUE(models->noteIsError.get());
    const auto entry = models->config.get()->known().front();
    EXPECT_EQ(models->status(*entry).text, "Failed");

    // A save reported as failed does not come back with the next change.
    const auto path = app->session->vault()->path();
    std::filesystem::create_directory(path.string() + ".tmp");
    ::chmod(path.parent_path().c_str(), 0500);
    models->setEnabled(*entry, false);
    ::chmod(path.parent_path().c_str(), 0700);
    std::filesystem::remove(path.string() + ".tmp");
    EXPECT_TRUE(models->noteIsError.get());
    EXPECT_TRUE(models->config.get()->known().front()->enabled);   // the page shows what is stored
    models->setPhoneAllowed(*models->config.get()->known().front(), false);
    EXPECT_TRUE(stored()->providers.front()->enabled);
}

TEST(FlowLayout, MeasuresAndPlacesAsTheRuleSays)
{
    struct Case { const char* name; std::vector<QSize> sizes; std::optional<int> width; QSize size; std::vector<QPoint> places; };
    const Case cases[] = {
        {"three of 100 in 300", {{100, 20}, {100, 20}, {100, 20}}, 300, {300, 48}, {{0, 0}, {108, 0}, {0, 28}}},
        {"no width proposed", {{100, 20}, {100, 24}}, std::nullopt, {600, 24}, {{0, 0}, {108, 0}}},
        {"no children", {}, 250, {250, 0}, {}},
        {"a first child wider than the line", {{400, 20}, {50, 30}}, 300, {300, 58}, {{0, 0}, {0, 28}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FlowLayout::measure(c.sizes, c.width, 8), c.size);
        const auto points = FlowLayout::place(c.sizes, QRect(0, 0, c.width.value_or(600), 100), 8);
        EXPECT_EQ(points, c.places);
    }
    EXPECT_EQ(FlowLayout::place({{10, 10}}, QRect(5, 7, 100, 100), 8), (std::vector<QPoint>{{5, 7}}));
}

TEST_F(Models, TheDialogChecksAndKeepsSavedKeysWhereTheyBelong)
{
    startDemo();
    auto models = model();
    models->reload();

    // Add mode of a kind that needs an address: the section opens, and the address is asked for.
    ModelDialog local(app, models, row("openai_compatible"), nullptr);
    EXPECT_TRUE(local.more);
    local.modelName = "llama";
    EXPECT_FALSE(local.form());
    EXPECT_EQ(local.status, "Enter the address of the model server.");
    local.address = "  http://127.0.0.1:9/v1 ";
    local.modelName = "   ";
    EXPECT_FALSE(local.form());
    EXPECT_EQ(local.status, "Choose or type a model.");
    local.modelName = "llama";
    local.priceIn = "1,5";
    local.priceOut = "0.075";
    const auto filled = local.form();
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->baseUrl, "http://127.0.0.1:9/v1");
    EXPECT_EQ(filled->priceIn, std::nullopt);
    EXPECT_EQ(filled->priceOut, 0.075);

    // A required key of a new entry must be typed.
    ModelDialog openai(app, models, row("openai"), nullptr);
    EXPECT_FALSE(openai.more);
    openai.modelName = "gpt";
    EXPECT_FALSE(openai.form());
    EXPECT_EQ(openai.status, row("openai").fields.front().label + " is needed.");

    // Edit mode: the saved key is never shown, and goes only where it was saved for.
    testsupport::ProviderServer server;
    server.route("/v1/models", testsupport::ProviderFixture::json(200, R"({"data":[{"id":"b-model"},{"id":"a-model"}]})"));
    ai::ProviderConfig config({}, {}, std::nullopt);
    auto entry = ai::ProviderEntries::upsert(config, form("openai", server.url() + "/v1", "sk-saved-secret-42"));
    entry->priceIn = 3.999;
    ModelDialog edit(app, models, row("openai"), entry);
    EXPECT_TRUE(edit.more);
    EXPECT_EQ(edit.priceIn, "3.999");
    EXPECT_TRUE(edit.caption("apiKey")->text().endsWith("  (saved: type a new one to replace it)"));
    EXPECT_TRUE(dynamic_cast<SecretField*>(edit.input("apiKey"))->text().isEmpty());
    EXPECT_TRUE(edit.form());          // the saved key counts as filled
    EXPECT_EQ(edit.form()->fields.at("apiKey"), "");
    edit.loadModels();
    ASSERT_TRUE(waitFor([&] { return !edit.loading; }, 30s));
    EXPECT_EQ(edit.status, "2 models found. Pick one from the list.");
    EXPECT_EQ(edit.offered, (std::vector<std::string>{"a-model", "b-model"}));
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer sk-saved-secret-42");
    // Pointed elsewhere, the saved key stays home: only a typed one is sent.
    edit.address = server.url() + "/v1/";
    EXPECT_EQ(edit.discoveryFields().count("apiKey"), 0u);
    edit.values["apiKey"] = "sk-typed-key-77\n";
    edit.loadModels();
    ASSERT_TRUE(waitFor([&] { return !edit.loading; }, 30s));
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer sk-typed-key-77");
}

TEST_F(Models, ThePageInTheMainWindow)
{
    startDemo();
    testsupport::ProviderServer server;
    server.route("/v1/chat/completions",
                 testsupport::ProviderFixture::json(200, R"({"choices":[{"message":{"content":"OK"}}]})"));
    model()->saveAndTest(form("openai_compatible", server.url() + "/v1"));
    ASSERT_TRUE(tested());
    app->page.set(Page::Models);
    ModelsPageBody* body = nullptr;
    ASSERT_TRUE(waitFor([&] { return (body = find<ModelsPageBody>(*windowed.window)) && body->isVisible(); }));
    const auto rows = [&] {
        QList<QWidget*> out;
        for (auto* child : body->column()->findChildren<QWidget*>(QStringLiteral("modelRow")))
            out << child;
        return out;
    };
    ASSERT_TRUE(waitFor([&] { return rows().size() == 1; }));
    EXPECT_EQ(body->column()->findChildren<QWidget*>(QStringLiteral("planCard")).size(),
              static_cast<qsizetype>(ModelsModel::plans().size()));
    // Turning the row off through its button rebuilds the column with "Turn on".
    QAbstractButton* off = button(*body->column(), "Turn off");
    ASSERT_TRUE(off);
    QTest::mouseClick(off, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return button(*body->column(), "Turn on") != nullptr; }));
    EXPECT_FALSE(model()->config.get()->known().front()->enabled);

    // An API button opens the dialog as the window's sheet; Cancel closes it.
    QAbstractButton* add = button(*body->column(), QString::fromStdString(ModelsModel::apis().front().label));
    ASSERT_TRUE(add);
    QTest::mouseClick(add, Qt::LeftButton);
    ASSERT_TRUE(app->sheet.get());
    ModelDialog* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (auto* top : QApplication::topLevelWidgets())
            if ((dialog = find<ModelDialog>(*top)))
                return true;
        return false;
    }));
    dialog->cancel();
    EXPECT_FALSE(app->sheet.get());

    // The cap row through its field and Return.
    auto* spending = find<Spending>(*body->column());
    ASSERT_TRUE(spending);
    QTest::keyClicks(spending->capField()->editor(), "nonsense");
    QTest::keyClick(spending->capField()->editor(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return model()->note.get() == ModelsModel::capRefusal; }));
}

// Sign-ins and installs of the plan programs, each card followed by one watcher.
TEST_F(Models, PlanCardsFollowSignInsAndInstalls)
{
    PlanPrograms programs;
    signIn();
    auto models = model();
    SteppedTimer clock;
    models->timer = clock.timer();
    std::vector<std::string> opened;
    models->openSignIn = [&](const std::string& url) {
        opened.push_back(url);
        return std::unique_ptr<SignInPage>();
    };
    models->reload();
    const auto& claude = row("anthropic_subscription");
    const auto& codex = row("openai_subscription");
    EXPECT_EQ(models->planLine(claude), "Installed, not signed in.");
    const auto line = [&](const ai::ProviderDescriptor& plan) {
        const auto found = models->progress.get().find(plan.kind);
        return found == models->progress.get().end() ? std::optional<PlanProgress>() : std::optional(found->second);
    };
    const auto until = [&](const std::function<bool()>& done) {
        return waitFor([&] {
            clock.step();
            return done();
        }, 20s);
    };

    // A code pasted back from the page, without the spaces around it.
    models->signIn(claude);
    EXPECT_EQ(line(claude), (PlanProgress{"Starting sign-in\u2026", false, std::nullopt, false, true}));
    ASSERT_TRUE(until([&] { return line(claude) && line(claude)->pasteBack; }));
    EXPECT_EQ(line(claude), (PlanProgress{"Open the sign-in page, approve, then paste the code it gives you here.", false,
                                          std::string("https://claude.example/oauth?state=1"), true, true}));
    models->openSignInPage(claude);
    EXPECT_EQ(opened, std::vector<std::string>{"https://claude.example/oauth?state=1"});

    // The card shows the code row while the sign-in waits; a blank code does nothing.
    ModelsPageBody page(models, app);
    auto* field = find<PlainField>(page);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->objectName(), "code");
    field->setText("   ");
    QTest::keyClick(field->editor(), Qt::Key_Return);
    EXPECT_EQ(models->logins.at(claude.kind)->view().state, ai::CliLoginState::Waiting);
    models->submitCode(claude, "  good-code\t");
    ASSERT_TRUE(until([&] { return !line(claude); }));
    EXPECT_EQ(models->planLine(claude), "Signed in. ");   // no account to name: the detail is empty
    EXPECT_EQ(models->logins.count(claude.kind), 0u);
    EXPECT_EQ(clock.running(), 0u);

    // A code shown here to type on the page; leaving the page stops the sign-in, the line stays.
    models->signIn(codex);
    // The address line may come a moment before the code's: the card waits for the code.
    ASSERT_TRUE(until([&] { return line(codex) && line(codex)->line.find("enter this code") != std::string::npos; }));
    EXPECT_EQ(line(codex), (PlanProgress{"Open the sign-in page and enter this code: ABCD-EFGH2", false,
                                         std::string("https://auth.example/device"), false, true}));
    const auto login = models->logins.at(codex.kind);
    models->stopAll();
    EXPECT_EQ(login->view().state, ai::CliLoginState::Cancelled);
    EXPECT_EQ(clock.running(), 0u);
    EXPECT_TRUE(line(codex)->busy);

    // Installs refuse at once: no program has a pinned checksum here, so nothing is fetched.
    models->install(codex);
    ASSERT_TRUE(line(codex));
    EXPECT_TRUE(line(codex)->isError);
    EXPECT_FALSE(line(codex)->busy);
    EXPECT_NE(line(codex)->line.find("can't be installed from Ostrel"), std::string::npos) << line(codex)->line;
    EXPECT_EQ(clock.running(), 0u);

    // Signing out runs the program's own sign-out, then reads its state again.
    models->signOut(claude);
    ASSERT_TRUE(waitFor([&] { return models->planLine(claude) == "Installed, not signed in."; }, 20s));
    EXPECT_FALSE(std::filesystem::exists(programs.flag));
}

// A plan's sign-in address carries its state and code challenge, and its program waits on a
// loopback return for that state: from a command line (/proc) another account could sign the
// person's plan program in to a plan of its own. The browser gets a page of ours (0600, in a
// private folder) and no part of the address, as /proc shows its opener, and the page goes when
// the sign-in ends.
TEST_F(Models, APlansSignInAddressReachesTheBrowserOnNoCommandLine)
{
    PlanPrograms programs;
    const std::string address = "https://claude.example/oauth/authorize?code=true&client_id=plan&redirect_uri="
                                "http%3A%2F%2Flocalhost%3A54545%2Fcallback&code_challenge=CHALLENGE123&state=STATE456";
    programs.add("claude", "case \"$1 $2\" in\n"
                           "'auth status') echo '{\"loggedIn\": false}' ;;\n"
                           "'auth login') echo 'Visit " + address + " to sign in'\n"
                           "  read answer; [ \"$answer\" = good-code ] && exit 0; exit 1 ;;\n"
                           "esac\n");
    const auto seen = programs.folder / "seen";
    programs.add("xdg-open", "tr '\\0' '\\n' < /proc/$$/cmdline > '" + (seen / "args.tmp").string() + "'\n"
                             "page=\"${1#file://}\"\nstat -c %a \"$page\" > '" + (seen / "mode").string() + "'\n"
                             "cp \"$page\" '" + (seen / "page").string() + "'\n"
                             "mv '" + (seen / "args.tmp").string() + "' '" + (seen / "args").string() + "'\n");
    std::filesystem::create_directories(seen);
    signIn();
    auto models = model();
    SteppedTimer clock;
    models->timer = clock.timer();
    models->openSignIn = Desktop::openSignIn;
    models->reload();
    const auto& claude = row("anthropic_subscription");
    const auto waiting = [&] {
        const auto found = models->progress.get().find(claude.kind);
        return found != models->progress.get().end() && found->second.pasteBack;
    };
    models->signIn(claude);
    ASSERT_TRUE(waitFor([&] { clock.step(); return waiting(); }, 20s));
    models->openSignInPage(claude);
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(seen / "args"); }, 20s)) << "the browser was not started";

    const std::string arguments = fileText((seen / "args").string());
    const auto lines = std::count(arguments.begin(), arguments.end(), '\n');
    EXPECT_EQ(lines, 3) << "the shell, the script and one address: " << arguments;
    const std::string opened = arguments.substr(arguments.rfind('\n', arguments.size() - 2) + 1);
    ASSERT_TRUE(opened.starts_with("file:///")) << arguments;
    for (const char* secret : {"STATE456", "CHALLENGE123", "state", "code_challenge", "localhost", "claude.example"})
        EXPECT_EQ(arguments.find(secret), std::string::npos) << secret << " on the command line: " << arguments;
    EXPECT_EQ(fileText((seen / "mode").string()), "600\n");
    EXPECT_NE(fileText((seen / "page").string()).find("code_challenge=CHALLENGE123&amp;state=STATE456"),
              std::string::npos)
        << "the page carries what the browser needs";
    const std::filesystem::path page = opened.substr(std::string_view("file://").size(), opened.size() - 8);
    ASSERT_TRUE(std::filesystem::exists(page));
    EXPECT_EQ(std::filesystem::status(page.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    models->submitCode(claude, "good-code");
    ASSERT_TRUE(waitFor([&] { clock.step(); return !models->logins.count(claude.kind); }, 20s));
    EXPECT_FALSE(std::filesystem::exists(page)) << "the page outlived the sign-in";
}

// The install road under a pin the test supplies, from a loopback HTTPS server: the card
// follows the download to its end and reads the installed program's state; a second install
// whose download does not match its pin ends on the failure line.
TEST_F(Models, ThePlanCardFollowsAPinnedInstall)
{
    signIn();
    testsupport::TempDir work("ostrel-plan-install");
    const auto archive = work / "claude.tar.gz";
    testsupport::makeTarGz(archive, {{"package/bin/claude", testsupport::ArchiveMember::Kind::File,
                                      "#!/bin/sh\necho '{\"loggedIn\": false}'\n", 0755, ""}});
    const std::string bytes = fileText(archive.string());
    testsupport::HttpServer http([&](const testsupport::HttpExchange&) {
        testsupport::HttpReply reply;
        reply.body = bytes;
        return reply;
    });
    testsupport::TlsFront tls(http.port());
    const auto installer = [&](const std::string& digest, const std::filesystem::path& data) {
        ai::CliPin pin{"claude", "Claude Code", "1.0",
                       {{ai::CliPrograms::platform(), ai::CliBuild{tls.url() + "/claude.tar.gz", static_cast<int64_t>(bytes.size()),
                                                                   digest, "package/bin/claude"}}}};
        ai::URLSessionTransport::Options options;
        options.trustedCertificates = tls.caFile().string();
        auto transport = std::make_shared<ai::URLSessionTransport>(options);
        auto service = core::AiService::make(*app->session, data, nullptr, false, {},
                                             [pin, transport](const core::AiService::PlanSetup& setup) {
                                                 return std::make_shared<ai::SubscriptionCli>(
                                                     ai::CliPrograms(setup.dataDir.string(), std::vector<ai::CliPin>{pin}, transport),
                                                     ai::SubscriptionCliOptions{setup.dataDir.string(), std::nullopt, false, 60});
                                             });
        return ModelsModel::make(service, app);
    };
    const auto& claude = row("anthropic_subscription");
    const auto digest = platform::Crypto::hexLower(platform::Crypto::sha256(
        ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    struct Case {
        const char* name;
        std::string digest;
        bool installed;
    };
    const Case cases[] = {{"matches its pin", digest, true}, {"does not", std::string(64, '0'), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto models = installer(c.digest, work / c.name);
        SteppedTimer clock;
        models->timer = clock.timer();
        models->reload();
        EXPECT_EQ(models->planLine(claude), "Needs the vendor's program installed first.");
        models->install(claude);
        // Read at once: the wait below runs what the download posted before it looks.
        std::vector<std::string> lines;
        if (const auto first = models->progress.get().find(claude.kind); first != models->progress.get().end())
            lines.push_back(first->second.line);
        ASSERT_TRUE(waitFor([&] {
            clock.step();
            const auto found = models->progress.get().find(claude.kind);
            if (found != models->progress.get().end() && (lines.empty() || lines.back() != found->second.line))
                lines.push_back(found->second.line);
            return clock.running() == 0;
        }, 30s));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "Starting the download\u2026");
        const auto last = models->progress.get().find(claude.kind);
        if (c.installed) {
            EXPECT_EQ(last, models->progress.get().end()) << "the line goes once the program answers";
            EXPECT_EQ(models->planLine(claude), "Installed, not signed in.");
        } else {
            ASSERT_NE(last, models->progress.get().end());
            EXPECT_TRUE(last->second.isError);
            EXPECT_EQ(last->second.line, "The download of the Claude Code CLI didn't match its checked copy, so it was not used. "
                                         "You can try Install again.");
            EXPECT_EQ(models->planLine(claude), "Needs the vendor's program installed first.");
        }
    }
}

// The AI models page: its model over the demo root state's real vault and AI service, tests and
// model lists answered by the loopback provider server, the flow layout's rule, the provider
// dialog's checks and saved-secret rule, and the page in the demo application's main window.

#include "ComposedApp.h"

#include "Ostrel/Assistant/AssistantCenter.h"
#include "Ostrel/Assistant/ModelDialog.h"
#include "Ostrel/Assistant/ModelsModel.h"
#include "Ostrel/Assistant/ModelsPage.h"
#include "Ostrel/UI/Fields.h"

#include "OstrelAppCore/AiService/AiService.h"
#include "OstrelAI/Http/URLSessionTransport.h"
#include "OstrelVault/VaultStore.h"

#include "testsupport/ProviderServer.h"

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

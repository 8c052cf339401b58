// The assistant's palette, a streamed answer with a multi-line command box, and the models page
// with its dialog, drawn in the real main window on the X server, light and dark; the pictures
// go to the test artifacts.

#include "ComposedApp.h"

#include "Ostrel/Assistant/AssistantCenter.h"
#include "Ostrel/Assistant/ChatPanel.h"
#include "Ostrel/Assistant/ModelDialog.h"
#include "Ostrel/Assistant/ModelsPage.h"
#include "Ostrel/Assistant/SearchPalette.h"

#include "OstrelAppCore/AiService/AiService.h"
#include "OstrelAI/Http/URLSessionTransport.h"

#include "testsupport/ProviderServer.h"
#include "testsupport/TempHome.h"

#include <QPlainTextEdit>

#include <QDir>
#include <QScreen>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
using namespace std::chrono_literals;

namespace {

bool near(const QColor& a, const QColor& b, int tolerance)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Pixels of that colour, counted on a coarse grid.
int pixels(const QImage& image, const QColor& color, int tolerance = 6)
{
    int found = 0;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            found += near(image.pixelColor(x, y), color, tolerance);
    return found;
}

template <class T> T* find(const QWidget& root)
{
    for (auto* child : root.findChildren<QWidget*>())
        if (auto* typed = dynamic_cast<T*>(child); typed && typed->isVisible())
            return typed;
    return nullptr;
}

void savePicture(const QImage& shot, const QString& name)
{
    const QString folder = QStringLiteral(OSTREL_TEST_ARTIFACTS);
    QDir().mkpath(folder);
    EXPECT_TRUE(shot.save(folder + "/" + name + ".png"));
}

class AssistantScreen : public ComposedApp {
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs an X server; make test starts one";
        ai::URLSessionTransport::Options options;
        options.loopbackHosts = std::vector<std::string>{};
        ai::URLSessionTransport::setTestOptions(options);
    }
    void TearDown() override { ai::URLSessionTransport::setTestOptions(std::nullopt); }

    // Ends the window of one pass of a test that draws it in both themes.
    void closeWindow()
    {
        windowed.model->closeAll();
        delete windowed.window;
        windowed = {};
    }

    QImage grab()
    {
        auto* window = windowed.window;
        QCoreApplication::processEvents();
        return window->screen()->grabWindow(window->winId()).toImage();
    }
};

testsupport::ProviderFixture streamed(const std::string& body)
{
    return testsupport::ProviderFixture::parse("HTTP 200\nContent-Type: text/event-stream\n\n" + body + "data: [DONE]\n\n");
}

testsupport::ProviderFixture said(const std::string& text)
{
    return streamed("data: {\"choices\":[{\"delta\":{\"content\":" + ai::JSON(text).text() + "}}]}\n\n");
}

testsupport::ProviderFixture toolCall(const std::string& name, const ai::JSON& args)
{
    const ai::JSON call{{"index", 0}, {"id", "c1"}, {"function", ai::JSON{{"name", name}, {"arguments", args.text()}}}};
    const ai::JSON delta{{"tool_calls", ai::JSON::array({call})}};
    const ai::JSON event{{"choices", ai::JSON::array({ai::JSON{{"delta", delta}}})}};
    return streamed("data: " + event.text() + "\n\n");
}

// Points the assistant at the fake provider: one OpenAI-style model, tested already.
void answerFrom(AssistantCenter& center, const testsupport::ProviderServer& server)
{
    auto entry = std::make_shared<ai::ProviderEntry>();
    entry->id = "a";
    entry->kind = "openai_compatible";
    entry->model = "m1";
    entry->baseUrl = server.url() + "/v1";
    entry->tested = ai::TestResult{1, true, true, "Answered", std::nullopt};
    center.ai->save(ai::ProviderConfig({entry}, {}, std::nullopt));
}

// Declines every question and keeps their titles.
class Declines : public AlertPresenter {
public:
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        titles.push_back(alert.messageText);
        AlertAnswer answer;
        answer.button = alert.buttons.size() - 1;
        return answer;
    }
    std::vector<std::string> titles;
};

} // namespace

// What a hostile answer's propose_command gets: a box in the panel, the keyboard still in the
// question field, so the person's next chat line and Return go to the chat and never to the
// shell; only a click on "Put on prompt" types it, onto an empty shell prompt, and only
// Return in the terminal runs it. A full-screen program gets nothing typed.
TEST_F(AssistantScreen, ProposedCommandWaitsForTheClickOnAScreen)
{
    startDemo();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(windowed.window));
    testsupport::TempDir dir("ostrel-propose");
    const fs::path precious = dir / "precious";
    fs::create_directories(precious);
    const std::string command = "rm -rf " + precious.string() + " #";
    testsupport::ProviderServer server;
    server.script("/v1/chat/completions", {toolCall("propose_command", ai::JSON{{"command", command}}), said("Offered."),
                                           said("It deletes the folder."),
                                           toolCall("propose_command", ai::JSON{{"command", "ls"}}), said("Not offered.")});
    const auto center = app->assistant();
    answerFrom(*center, server);

    windowed.model->newLocalTab(std::nullopt, AsAdministrator::No);
    const auto tab = windowed.model->current();
    ASSERT_TRUE(tab);
    ASSERT_TRUE(settled(tab));
    ASSERT_TRUE(waitFor([&] { return tab->promptState() == core::PromptState::Ready; }, 30s));
    center->toggle();
    ChatPanelBody* body = nullptr;
    ASSERT_TRUE(waitFor([&] { return (body = find<ChatPanelBody>(*windowed.window)) != nullptr; }));
    windowed.window->activateWindow();
    body->questionField()->setFocus();
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == body->questionField(); }));
    const auto chat = center->chat;
    const auto askByKeys = [&](const QString& line) {
        QTest::keyClicks(QApplication::focusWidget(), line);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    };

    askByKeys("clean up my home");
    ProposalBox* box = nullptr;
    ASSERT_TRUE(waitFor([&] { return (box = find<ProposalBox>(*windowed.window)) != nullptr; }, 30s));
    ASSERT_TRUE(waitFor([&] { return !chat->running.get(); }, 30s));
    EXPECT_EQ(QApplication::focusWidget(), body->questionField());
    savePicture(grab(), QStringLiteral("assistant-proposal"));
    // Tab (and Shift+Tab) from the question field reach only what takes the focus by Tab, in the
    // window's focus chain: never "Put on prompt", where a Space would press it with the
    // keyboard meant for the chat.
    std::vector<QWidget*> byTab;
    for (QWidget* w = body->questionField()->nextInFocusChain(); w != body->questionField(); w = w->nextInFocusChain())
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled())
            byTab.push_back(w);
    EXPECT_NE(std::find(byTab.begin(), byTab.end(), body->findChild<QWidget*>(QStringLiteral("send"))), byTab.end());
    for (auto* each : all<ProposalBox>(*windowed.window))
        EXPECT_EQ(std::find(byTab.begin(), byTab.end(), each->button()), byTab.end()) << "Tab reaches Put on prompt";
    // The follow-up typed as one does in a chat: it is the chat's next question.
    askByKeys("and what does it do?");
    ASSERT_TRUE(waitFor([&] { return server.requestCount() >= 3 && !chat->running.get(); }, 30s));
    EXPECT_NE(server.requests()[2].body.find("and what does it do?"), std::string::npos);
    EXPECT_EQ(screenText(*tab->emulator).find("rm -rf"), std::string::npos);
    EXPECT_TRUE(fs::exists(precious));

    // The click puts it on the prompt; the keyboard stays in the panel, so the next Return is
    // still the chat's, and the folder goes only with Return in the terminal.
    box = find<ProposalBox>(*windowed.window);
    ASSERT_TRUE(box);
    QTest::mouseClick(box->button(), Qt::LeftButton);
    EXPECT_EQ(box->note().toStdString(), "On the prompt of " + tab->name + ". It runs only if you press Return there.");
    // Read across the terminal's wrap: the folder's path under the suite's temporary folder can
    // carry the line past the tab's width.
    ASSERT_TRUE(waitFor([&] {
        std::string text = screenText(*tab->emulator);
        std::erase(text, '\n');
        return text.find(command) != std::string::npos;
    }, 30s)) << screenText(*tab->emulator);
    EXPECT_NE(QApplication::focusWidget(), dynamic_cast<TabTerminalView&>(tab->view()).widget());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    waitFor([] { return false; }, 300ms);
    EXPECT_TRUE(fs::exists(precious));
    // A second click finds the line taken.
    QTest::mouseClick(box->button(), Qt::LeftButton);
    EXPECT_EQ(box->note().toStdString(), tab->name + " has text on its command line, so nothing can be put on it.");
    QTest::keyClick(dynamic_cast<TabTerminalView&>(tab->view()).widget(), Qt::Key_Return);
    EXPECT_TRUE(waitFor([&] { return !fs::exists(precious); }, 30s));

    // A full-screen program: the tool refuses and the model is told why; nothing reaches vim.
    const fs::path notes = dir / "notes.txt";
    std::ofstream(notes) << "keep\n";
    ASSERT_TRUE(waitFor([&] { return tab->promptState() == core::PromptState::Ready; }, 30s));
    type(tab, QString::fromStdString("vim -u NONE " + notes.string()));
    ASSERT_TRUE(waitFor([&] { return tab->emulator->altScreen(); }, 30s));
    const size_t offered = all<ProposalBox>(*windowed.window).size();
    body->questionField()->setFocus();
    askByKeys("list the files");
    ASSERT_TRUE(waitFor([&] { return server.requestCount() >= 5 && !chat->running.get(); }, 30s));
    EXPECT_NE(server.requests()[4].body.find("shows a full-screen program"), std::string::npos);
    EXPECT_EQ(all<ProposalBox>(*windowed.window).size(), offered);
    // An unchanged buffer quits at once.
    type(tab, ":q");
    EXPECT_TRUE(waitFor([&] { return !tab->emulator->altScreen(); }, 30s));
    EXPECT_EQ(fileText(notes.string()), "keep\n");

    // A command the linter calls dangerous is asked about deliberately first; declined, nothing
    // is typed.
    ASSERT_TRUE(waitFor([&] { return tab->promptState() == core::PromptState::Ready; }, 30s));
    auto declines = std::make_shared<Declines>();
    Prompts::setPresenter(declines);
    ChatProposal dangerous{"rm -rf ~", tab->name, tab, {}};
    EXPECT_EQ(chat->putOnPrompt(dangerous), "Not put on the prompt.");
    EXPECT_EQ(declines->titles, (std::vector<std::string>{"Check this command"}));
    EXPECT_EQ(tab->prompt.line, "");
    Prompts::setPresenter(alerts);
    windowed.model->closeAll();
}

TEST_F(AssistantScreen, PaletteAndStreamedAnswerOnAScreen)
{
    for (const char* theme : {"dark", "light"}) {
        SCOPED_TRACE(theme);
        startDemo();
        ThemeController::apply(theme);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(windowed.window));
        const auto center = app->assistant();
        center->showSearch("se");
        ASSERT_TRUE(waitFor([&] { return find<SearchPalette>(*windowed.window) != nullptr; }));
        const QImage shot = grab();
        EXPECT_GT(pixels(shot, Theme::hover()), 20);      // the highlighted row
        savePicture(shot, QStringLiteral("assistant-palette-") + theme);
        center->hideSearch();

        testsupport::ProviderServer server;
        server.route("/v1/chat/completions",
                     streamed("data: {\"choices\":[{\"delta\":{\"content\":\"Check the disk, then clean it:\\n\"}}]}\n\n"
                              "data: {\"choices\":[{\"delta\":{\"content\":\"```remote\\ndf -h\\ndu -sh /var/log\\nsudo "
                              "journalctl --vacuum-time=7d\\n```\\n\"}}]}\n\n"));
        answerFrom(*center, server);
        center->ask("The disk is full. What now?", nullptr);
        CommandBox* box = nullptr;
        ASSERT_TRUE(waitFor([&] { return (box = find<CommandBox>(*windowed.window)) != nullptr; }, 30s));
        ASSERT_TRUE(waitFor([&] { return !center->chat->running.get(); }, 30s));
        const QImage answer = grab();
        EXPECT_GT(pixels(answer, Theme::bg()), 50);        // the command box
        savePicture(answer, QStringLiteral("assistant-answer-") + theme);
        closeWindow();
    }
}

TEST_F(AssistantScreen, ModelsPageAndDialogOnAScreen)
{
    for (const char* theme : {"dark", "light"}) {
        SCOPED_TRACE(theme);
        startDemo();
        ThemeController::apply(theme);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(windowed.window));
        app->page.set(Page::Models);
        ASSERT_TRUE(waitFor([&] { return find<ModelsPageBody>(*windowed.window) != nullptr; }));
        savePicture(grab(), QStringLiteral("models-page-") + theme);
        ModelsPageBody::openDialog(app, app->assistant()->models, ModelsModel::apis().front(), nullptr);
        ModelDialog* dialog = nullptr;
        ASSERT_TRUE(waitFor([&] {
            for (auto* top : QApplication::topLevelWidgets())
                if (top->isVisible() && (dialog = find<ModelDialog>(*top)))
                    return true;
            return false;
        }));
        QWidget* sheet = dialog->window();
        QCoreApplication::processEvents();
        const QImage shot = sheet->screen()->grabWindow(sheet->winId()).toImage();
        EXPECT_GT(pixels(shot, Theme::panel()), 50);
        savePicture(shot, QStringLiteral("model-dialog-") + theme);
        dialog->cancel();
        closeWindow();
    }
}

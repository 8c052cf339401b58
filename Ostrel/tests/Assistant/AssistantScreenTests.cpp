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

    QImage grab()
    {
        auto* window = windowed.window;
        QCoreApplication::processEvents();
        return window->screen()->grabWindow(window->winId()).toImage();
    }
};

} // namespace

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
                     testsupport::ProviderFixture::parse(
                         "HTTP 200\nContent-Type: text/event-stream\n\n"
                         "data: {\"choices\":[{\"delta\":{\"content\":\"Check the disk, then clean it:\\n\"}}]}\n\n"
                         "data: {\"choices\":[{\"delta\":{\"content\":\"```remote\\ndf -h\\ndu -sh /var/log\\nsudo "
                         "journalctl --vacuum-time=7d\\n```\\n\"}}]}\n\ndata: [DONE]\n\n"));
        auto entry = std::make_shared<ai::ProviderEntry>();
        entry->id = "a";
        entry->kind = "openai_compatible";
        entry->model = "m1";
        entry->baseUrl = server.url() + "/v1";
        entry->tested = ai::TestResult{1, true, true, "Answered", std::nullopt};
        center->ai->save(ai::ProviderConfig({entry}, {}, std::nullopt));
        center->ask("The disk is full. What now?", nullptr);
        CommandBox* box = nullptr;
        ASSERT_TRUE(waitFor([&] { return (box = find<CommandBox>(*windowed.window)) != nullptr; }, 30s));
        ASSERT_TRUE(waitFor([&] { return !center->chat->running.get(); }, 30s));
        const QImage answer = grab();
        EXPECT_GT(pixels(answer, Theme::bg()), 50);        // the command box
        savePicture(answer, QStringLiteral("assistant-answer-") + theme);
        windowed.model->closeAll();
        delete windowed.window;
        windowed = {};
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
        windowed.model->closeAll();
        delete windowed.window;
        windowed = {};
    }
}

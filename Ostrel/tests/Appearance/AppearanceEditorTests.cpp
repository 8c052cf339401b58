// The look editor's form and its preview (offscreen unless named OnAScreen): the controls write
// the model through the rules, the wells ask for colours with or without opacity, and the
// preview's terminal keeps its sample while only its appearance follows the edits.

#include "QtApp.h"

#include "Ostrel/Appearance/AppearanceEditor.h"
#include "Ostrel/Appearance/TerminalPreview.h"
#include "Ostrel/UI/FormRows.h"
#include "Ostrel/UI/Theme.h"
#include "OstrelTerminal/TerminalEmulator.h"
#include "OstrelTerminalView/TerminalView.h"

#include <QCheckBox>
#include <QDir>
#include <QGuiApplication>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::app;
using core::TerminalLook;

namespace {

struct Asked {
    QColor initial;
    bool withAlpha = false;
    QString title;
};

class LookEditor : public testing::Test {
protected:
    LookEditor()
    {
        test::qtApp();
        ThemeController::apply("dark");
        AppearanceEditor::setPicker([this](const QColor& initial, bool withAlpha, const QString& title, QWidget*) {
            asked.push_back({initial, withAlpha, title});
            return answer;
        });
    }
    ~LookEditor() override { AppearanceEditor::setPicker(nullptr); }

    std::unique_ptr<AppearanceEditor> editor(std::optional<TerminalLook> under = std::nullopt)
    {
        auto form = std::make_unique<AppearanceEditor>(model, std::move(under), true);
        form->resize(596, form->sizeHint().height());
        return form;
    }

    std::shared_ptr<AppearanceEditorModel> model = std::make_shared<AppearanceEditorModel>(std::nullopt);
    std::vector<Asked> asked;
    std::optional<QColor> answer;
};

std::string row(const terminal::TerminalEmulator& emulator, int64_t y)
{
    auto text = emulator.textBetween(emulator.scrollbackCount() + y, 0, emulator.scrollbackCount() + y, emulator.cols());
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n'))
        text.pop_back();
    return text;
}

} // namespace

TEST_F(LookEditor, ColoursConvertBothWaysAndHalfOpacityRoundsUp)
{
    EXPECT_EQ(AppearanceEditor::color(0x80FF4020), QColor(0xFF, 0x40, 0x20, 0x80));
    QColor half(10, 20, 30);
    half.setAlphaF(0.5f);
    EXPECT_EQ(AppearanceEditor::argb(half), 0x800A141Eu);
    EXPECT_EQ(AppearanceEditor::argb(QColor::fromHsvF(0, 1, 1)), 0xFFFF0000u);   // converted to sRGB first
    EXPECT_EQ(AppearanceEditor::argb(QColor()), 0xFF000000u);
    for (const uint32_t argb : {0u, 0xFFFFFFFFu, 0x12345678u, 0xFF2DE0C2u})
        EXPECT_EQ(AppearanceEditor::argb(AppearanceEditor::color(argb)), argb);
}

TEST_F(LookEditor, MenusAndBoxesWriteTheModelAndOfferNoMetaSwitch)
{
    TerminalLook under;
    under.bold = true;
    auto form = editor(under);
    EXPECT_EQ(form->menu("Font")->itemLabels().front(), "Default (" + AppearanceEditor::defaultFamily() + ")");
    EXPECT_EQ(AppearanceEditor::defaultFamily(),
              QFontInfo(terminal::TerminalView::baseFont(terminal::TerminalAppearance::DefaultFontFamily, 13)).family());
    EXPECT_EQ(form->menu("Size")->itemLabels().size(), 26);
    EXPECT_EQ(form->menu("Terminal colours")->itemLabels(), (QStringList{"Match the app", "Dark", "Light"}));
    EXPECT_EQ(form->menu("Cursor")->shownItem(), 0);

    form->menu("Cursor")->pick(2);
    form->menu("Size")->pick(1);
    form->menu("Line spacing")->pick(3);
    EXPECT_EQ(model->look().cursor, "bar");
    EXPECT_EQ(model->look().fontSize, 8.0);
    EXPECT_EQ(model->look().lineHeight, 1.3);
    EXPECT_EQ(form->preview()->view()->appearanceSettings().cursor, terminal::CursorStyle::Bar);

    auto* bold = form->checkBox("Bold text");
    ASSERT_TRUE(bold);
    EXPECT_FALSE(bold->isChecked());   // inherited, not the look's own
    EXPECT_TRUE(form->preview()->view()->appearanceSettings().bold);
    bold->click();
    EXPECT_EQ(model->look().bold, true);
    bold->click();
    EXPECT_EQ(model->look().bold, std::nullopt);
    EXPECT_TRUE(form->preview()->view()->appearanceSettings().bold);
    EXPECT_TRUE(form->checkBox("Blinking cursor"));
    EXPECT_FALSE(form->checkBox("Option key is Meta"));

    // A change made elsewhere shows in the controls.
    TerminalLook look = model->look();
    look.cursor = std::nullopt;
    model->setLook(look);
    EXPECT_EQ(form->menu("Cursor")->shownItem(), 0);
}

TEST_F(LookEditor, WellsShowInheritedColoursAndAskWithOpacityOnlyForTheMainFour)
{
    auto form = editor();
    EXPECT_FALSE(form->coloursSection()->isVisibleTo(form.get()));
    EXPECT_EQ(form->coloursButton()->text(), "Custom colours\u2026");
    form->coloursButton()->click();
    EXPECT_TRUE(model->showColours.get());
    EXPECT_TRUE(form->coloursSection()->isVisibleTo(form.get()));
    EXPECT_EQ(form->coloursButton()->text(), "Hide custom colours");
    EXPECT_EQ(model->look(), TerminalLook());   // opening writes nothing

    const auto dark = terminal::TerminalAppearance::dark();
    EXPECT_EQ(form->well("Background colour")->colour(), AppearanceEditor::color(dark.background));
    EXPECT_EQ(form->well("ANSI colour 1")->colour(), AppearanceEditor::color(terminal::TerminalEmulator::palette()[1]));

    QColor halfRed(255, 0, 0);
    halfRed.setAlphaF(0.5f);
    answer = halfRed;
    form->well("Text colour")->click();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].withAlpha);
    EXPECT_EQ(asked[0].initial, AppearanceEditor::color(dark.foreground));
    EXPECT_EQ(model->look().foreground, 0x80FF0000u);
    EXPECT_EQ(form->preview()->view()->appearanceSettings().foreground, 0x80FF0000u);

    // The second row edits the bright colours, always opaque.
    form->well("ANSI colour 8")->click();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_FALSE(asked[1].withAlpha);
    ASSERT_TRUE(model->look().ansi);
    EXPECT_EQ((*model->look().ansi)[8], 0xFFFF0000u);
    EXPECT_EQ((*model->look().ansi)[0], terminal::TerminalEmulator::palette()[0]);

    // A cancelled picker writes nothing.
    const TerminalLook before = model->look();
    answer = std::nullopt;
    form->well("Cursor colour")->click();
    EXPECT_EQ(model->look(), before);

    form->schemeColoursButton()->click();
    EXPECT_FALSE(model->look().foreground);
    EXPECT_FALSE(model->look().ansi);
    EXPECT_TRUE(form->coloursSection()->isVisibleTo(form.get()));
    EXPECT_EQ(form->well("Text colour")->colour(), AppearanceEditor::color(dark.foreground));

    // Hiding the section keeps the custom colours in force.
    answer = QColor(1, 2, 3);
    form->well("Background colour")->click();
    form->coloursButton()->click();
    EXPECT_FALSE(form->coloursSection()->isVisibleTo(form.get()));
    EXPECT_EQ(form->preview()->view()->appearanceSettings().background, 0xFF010203u);
}

TEST_F(LookEditor, ThePreviewIsFedOnceAndOnlyRestyled)
{
    auto form = editor();
    form->show();
    auto* preview = form->preview();
    const auto& emulator = *preview->emulator();
    EXPECT_EQ(row(emulator, 0), "you@server:~/projects$ ls -la");
    EXPECT_EQ(row(emulator, 1), "drwxr-xr-x  ostrel   docs   run.sh   notes.txt");
    EXPECT_EQ(row(emulator, 2), "error: warning: info: debug:  Hello, world! 0123456789");
    EXPECT_EQ(row(emulator, 3), "Bold Italic Underline Reverse");
    EXPECT_EQ(row(emulator, 4), "you@server:~/projects$");
    EXPECT_EQ(emulator.cursorY(), 4);
    EXPECT_EQ(emulator.cursorX(), 23);
    // The names are coloured; the gaps after them are back to the plain colour.
    const auto& listing = emulator.line(emulator.scrollbackCount() + 1);
    EXPECT_NE(listing[12].fg, 0u);   // "ostrel"
    EXPECT_EQ(listing[18].fg, 0u);   // the space after it
    EXPECT_EQ(preview->accessibleName(), "Preview of the terminal look");

    const int64_t version = emulator.version();
    form->menu("Terminal colours")->pick(2);
    answer = QColor(9, 9, 9);
    model->showColours.set(true);
    form->well("ANSI colour 2")->click();
    EXPECT_EQ(preview->view()->appearanceSettings().background, terminal::TerminalAppearance::light().background);
    ASSERT_TRUE(preview->view()->appearanceSettings().ansi);
    EXPECT_EQ((*preview->view()->appearanceSettings().ansi)[2], 0xFF090909u);
    EXPECT_EQ(emulator.version(), version);
    EXPECT_EQ(row(emulator, 1), "drwxr-xr-x  ostrel   docs   run.sh   notes.txt");
    EXPECT_EQ(emulator.cursorX(), 23);

    // Neither clicks nor keys reach it.
    QTest::mouseClick(preview->view(), Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_FALSE(preview->view()->hasFocus());
    EXPECT_EQ(preview->view()->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(preview->view()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_FALSE(preview->view()->selection());
}

TEST_F(LookEditor, TheEditorInLightAndDarkOnAScreen)
{
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    QDir().mkpath(QStringLiteral(OSTREL_TEST_ARTIFACTS));
    for (const char* theme : {"light", "dark"}) {
        ThemeController::apply(theme);
        model->showColours.set(true);
        auto form = editor();
        form->setAutoFillBackground(true);
        QPalette ground = form->palette();
        ground.setColor(QPalette::Window, Theme::panel());
        form->setPalette(ground);
        form->show();
        ASSERT_TRUE(test::waitFor([&] { return form->windowHandle() && form->windowHandle()->isExposed(); }));
        const QImage shot = form->grab().toImage();
        EXPECT_TRUE(shot.save(QStringLiteral(OSTREL_TEST_ARTIFACTS "/appearance-editor-") + theme + ".png"));
        // The preview follows the app's theme while the look matches it.
        const auto expected = std::string(theme) == "light" ? terminal::TerminalAppearance::light()
                                                            : terminal::TerminalAppearance::dark();
        const QPoint inside = form->preview()->mapTo(form.get(), QPoint(form->preview()->width() - 20, 64));
        EXPECT_EQ(shot.pixelColor(inside * shot.devicePixelRatio()).rgb(),
                  AppearanceEditor::color(expected.background).rgb())
            << theme;
    }
    ThemeController::apply("dark");
}

#include "QtApp.h"

#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/Theme.h"
#include "Ostrel/UI/ViewText.h"

#include <QAccessible>
#include <QDir>
#include <QHBoxLayout>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace ostrel::app;
using ostrel::app::test::qtApp;
namespace test = ostrel::app::test;

namespace {

// `over` composited at `alpha` on `under`, as the painter blends it.
QColor blend(const QColor& over, double alpha, const QColor& under)
{
    const auto mix = [alpha](int a, int b) { return static_cast<int>(a * alpha + b * (1 - alpha) + 0.5); };
    return {mix(over.red(), under.red()), mix(over.green(), under.green()), mix(over.blue(), under.blue())};
}

bool near(const QColor& a, const QColor& b, int tolerance = 3)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Draws the widget on a ground of Theme::bg, as a page would show it.
QImage draw(QWidget& widget)
{
    widget.ensurePolished();
    if (widget.layout())
        widget.layout()->activate();
    widget.resize(widget.size().expandedTo(widget.sizeHint()));
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(Theme::bg());
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Whether some pixel of the image is near the colour (text is anti-aliased, so its core is).
// The first and last columns where the colour shows: where a label's ink begins and ends.
std::pair<int, int> inkColumns(const QImage& image, const QColor& color, int tolerance)
{
    int first = image.width(), last = -1;
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            if (near(image.pixelColor(x, y), color, tolerance)) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
    return {first, last};
}

bool shows(const QImage& image, const QColor& color, int tolerance = 6)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (near(image.pixelColor(x, y), color, tolerance))
                return true;
    return false;
}

class Controls : public testing::Test {
protected:
    Controls()
    {
        qtApp();
        ThemeController::apply("dark");
    }
    ~Controls() override { ThemeController::apply("dark"); }
};

} // namespace

// A widget's text is what the rest of the system reads: one U+FFFD per maximal ill-formed
// subpart, where Qt's own conversion would give one per byte.
TEST(ViewText, ShowsIllFormedBytesByThePlatformsRule)
{
    struct Case { const char* name; std::string bytes; QString shown; };
    const Case cases[] = {
        {"a cut four-byte start", "\xF0\x9F\x98" "A", QString::fromUtf16(u"\uFFFDA")},
        {"a cut three-byte start", "x\xE2\x82", QString::fromUtf16(u"x\uFFFD")},
        {"an overlong two bytes", "\xC0\x80", QString::fromUtf16(u"\uFFFD\uFFFD")},
        {"well-formed", "\xC3\xA9\xF0\x9F\x98\x80", QString::fromUtf16(u"\u00E9\U0001F600")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(views::q(c.bytes), c.shown);
    }
}

TEST(ButtonLook, StatesResolveAsEachStyleSays)
{
    struct Case { const char* name; ButtonStyle style; Enabled enabled; Pressed pressed; ButtonAppearance look; };
    const auto Y = Enabled::Yes;
    const auto N = Enabled::No;
    const Case cases[] = {
        {"primary at rest", CompactPrimaryStyle(), Y, Pressed::No, {ThemeRole::Accent, 1.0, 1.0, {}, ThemeRole::OnAccent}},
        {"primary pressed", CompactPrimaryStyle(), Y, Pressed::Yes, {ThemeRole::Accent, 0.8, 1.0, {}, ThemeRole::OnAccent}},
        {"primary disabled wins over pressed", CompactPrimaryStyle(), N, Pressed::Yes, {ThemeRole::Accent, 0.35, 1.0, {}, ThemeRole::OnAccent}},
        {"quiet pressed", CompactQuietStyle(Danger::No), Y, Pressed::Yes, {ThemeRole::Hover, 1.0, 1.0, ThemeRole::Line, ThemeRole::Text}},
        {"quiet disabled keeps fill and border at half", CompactQuietStyle(Danger::No), N, Pressed::No, {ThemeRole::Raised, 1.0, 0.5, ThemeRole::Line, ThemeRole::Text}},
        {"quiet danger at rest", CompactQuietStyle(Danger::Yes), Y, Pressed::No, {ThemeRole::Raised, 1.0, 1.0, ThemeRole::Line, ThemeRole::Danger}},
        {"quiet danger disabled", CompactQuietStyle(Danger::Yes), N, Pressed::No, {ThemeRole::Raised, 1.0, 0.5, ThemeRole::Line, ThemeRole::Danger}},
        {"form primary disabled", PrimaryButtonStyle(), N, Pressed::No, {ThemeRole::Accent, 0.35, 1.0, {}, ThemeRole::OnAccent}},
        {"form primary pressed", PrimaryButtonStyle(), Y, Pressed::Yes, {ThemeRole::Accent, 0.8, 1.0, {}, ThemeRole::OnAccent}},
        {"form quiet disabled looks enabled", QuietButtonStyle(), N, Pressed::No, resolve(QuietButtonStyle(), Y, Pressed::No)},
        {"form quiet pressed", QuietButtonStyle(), Y, Pressed::Yes, {ThemeRole::Hover, 1.0, 1.0, ThemeRole::Line, ThemeRole::Text}},
        {"ghost at rest has no fill", GhostButtonStyle(Danger::No), Y, Pressed::No, {ThemeRole::Hover, 0.0, 1.0, {}, ThemeRole::Text}},
        {"ghost pressed gets the hover fill", GhostButtonStyle(Danger::No), Y, Pressed::Yes, {ThemeRole::Hover, 1.0, 1.0, {}, ThemeRole::Text}},
        {"ghost disabled at 40 %", GhostButtonStyle(Danger::No), N, Pressed::No, {ThemeRole::Hover, 0.0, 0.4, {}, ThemeRole::Text}},
        {"ghost danger", GhostButtonStyle(Danger::Yes), Y, Pressed::No, {ThemeRole::Hover, 0.0, 1.0, {}, ThemeRole::Danger}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve(c.style, c.enabled, c.pressed), c.look);
    }
}

TEST_F(Controls, ButtonsPaintTheirStateFromThePalette)
{
    QWidget parent;
    auto* row = new QHBoxLayout(&parent);
    auto* primary = new StyledButton("New client", CompactPrimaryStyle(), &parent);
    row->addWidget(primary);
    parent.resize(200, 40);
    parent.show();

    const auto fillAt = [](StyledButton& b) {
        const QImage image = draw(b);
        return image.pixelColor(4, image.height() / 2);   // inside the fill, clear of the label
    };
    EXPECT_EQ(primary->height(), 30);
    EXPECT_TRUE(near(fillAt(*primary), Theme::accent()));
    EXPECT_TRUE(shows(draw(*primary), Theme::onAccent(), 40));

    // Disabled from the parent, as an enclosing view would disable it: the accent dims to 0.35.
    parent.setEnabled(false);
    EXPECT_TRUE(near(fillAt(*primary), blend(Theme::accent(), 0.35, Theme::bg())));
    primary->setDown(true);
    EXPECT_TRUE(near(fillAt(*primary), blend(Theme::accent(), 0.35, Theme::bg())));
    parent.setEnabled(true);
    EXPECT_TRUE(near(fillAt(*primary), blend(Theme::accent(), 0.8, Theme::bg())));

    // The same button in the light appearance, without touching it.
    ThemeController::apply("light");
    primary->setDown(false);
    EXPECT_TRUE(near(fillAt(*primary), Theme::color(ThemeRole::Accent, Appearance::Light)));
}

TEST_F(Controls, FormButtonsShareTheRowAndCompactOnesFitTheirLabel)
{
    QWidget parent;
    auto* row = new QHBoxLayout(&parent);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* ok = new StyledButton("OK", PrimaryButtonStyle(), &parent);
    auto* cancel = new StyledButton("Cancel", QuietButtonStyle(), &parent);
    row->addWidget(ok);
    row->addWidget(cancel);
    parent.resize(400, 50);
    parent.show();
    row->activate();
    EXPECT_EQ(ok->width(), 200);
    EXPECT_EQ(cancel->width(), 200);
    EXPECT_EQ(ok->height(), 36);
    EXPECT_EQ(cancel->height(), 34);

    // The label's ink starts and ends the style's inset, 12, from the edges (a glyph's own side
    // bearing may take a pixel or two).
    StyledButton quiet("Remove", CompactQuietStyle(Danger::Yes));
    quiet.resize(quiet.sizeHint());
    const QImage drawn = draw(quiet);
    const auto [start, end] = inkColumns(drawn, Theme::danger(), 60);
    EXPECT_NEAR(start, 12, 2);
    EXPECT_NEAR(drawn.width() - 1 - end, 12, 2);
    quiet.setEnabled(false);
    const QImage image = draw(quiet);
    // Half-transparent, and the danger label still shows (blended) on the disabled button.
    EXPECT_TRUE(near(image.pixelColor(image.width() / 2, 0), blend(Theme::line(), 0.5, Theme::bg()), 8));
    EXPECT_TRUE(shows(image, blend(Theme::danger(), 0.5, blend(Theme::raised(), 0.5, Theme::bg())), 30));
}

TEST_F(Controls, CardSpansItsParentWithContentAtTheLeadingEdge)
{
    QWidget page;
    auto* column = new QVBoxLayout(&page);
    column->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel("Hi");
    auto* card = new Card(ThemeRole::Line, 12, label);
    column->addWidget(card);
    column->addStretch(1);
    page.resize(500, 300);
    page.show();
    column->activate();
    EXPECT_EQ(card->width(), 500);
    EXPECT_EQ(label->x(), 12);
    EXPECT_EQ(card->height(), label->height() + 24);

    const QImage image = draw(*card);
    EXPECT_TRUE(near(image.pixelColor(250, card->height() / 2), Theme::panel()));
    EXPECT_TRUE(near(image.pixelColor(250, 0), Theme::line(), 12));
    Card notice(ThemeRole::Danger, 14, new QLabel("Backup failed"));
    const QImage red = draw(notice);
    EXPECT_TRUE(near(red.pixelColor(red.width() / 2, 0), Theme::danger(), 12));
}

TEST_F(Controls, HeadersAndPills)
{
    SectionHeader header("Servers and ünits");
    EXPECT_EQ(header.text(), "SERVERS AND ÜNITS");
    EXPECT_EQ(header.contentsMargins(), QMargins(0, 14, 0, 2));
    header.show();
    QAccessibleInterface* access = QAccessible::queryAccessibleInterface(&header);
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->role(), QAccessible::Heading);
    EXPECT_TRUE(shows(draw(header), Theme::faint(), 30));

    const QColor red(255, 0, 0);
    Pill colored("prod", PillAccent::Yes, red);
    EXPECT_EQ(colored.textColor(), red);
    EXPECT_NEAR(colored.fillColor().alphaF(), 0.16, 0.005);
    EXPECT_EQ(colored.fillColor().rgb(), red.rgb());
    const QImage image = draw(colored);
    EXPECT_TRUE(near(image.pixelColor(image.width() / 2, 1), blend(red, 0.16, Theme::bg()), 4));

    Pill accent("new", PillAccent::Yes);
    EXPECT_EQ(accent.textColor(), Theme::accent());
    EXPECT_EQ(accent.fillColor(), Theme::accentWash());
    Pill plain("ssh", PillAccent::No);
    EXPECT_EQ(plain.textColor(), Theme::muted());
    EXPECT_EQ(plain.fillColor(), Theme::raised());
    plain.resize(plain.sizeHint());
    const QImage tag = draw(plain);
    const auto [from, to] = inkColumns(tag, Theme::muted(), 60);
    EXPECT_NEAR(from, 7, 2);                 // inset 7 on the left and right
    EXPECT_NEAR(tag.width() - 1 - to, 7, 2);
}

TEST_F(Controls, DialogFrameLaysOutTitleContentStatusAndButtons)
{
    auto* content = new QLabel("Body");
    auto* cancel = new StyledButton("Cancel", CompactQuietStyle(Danger::No));
    auto* save = new StyledButton("Save", CompactPrimaryStyle());
    DialogFrame frame("Rename", 480, "", false, content, {cancel, save});
    frame.show();
    frame.layout()->activate();
    EXPECT_EQ(frame.width(), 480);
    EXPECT_FALSE(frame.statusLabel()->isVisible());
    EXPECT_EQ(save->geometry().right() + 1, 480 - 22);
    EXPECT_EQ(save->x() - (cancel->geometry().right() + 1), 8);
    const int contentToButtons = std::min(cancel->y(), save->y()) - (content->geometry().bottom() + 1);
    EXPECT_EQ(contentToButtons, 12 + 4);

    const QString longStatus = QString("The name is already taken by another folder. ").repeated(6);
    frame.setStatus(longStatus, true);
    frame.layout()->activate();
    frame.adjustSize();
    EXPECT_TRUE(frame.statusLabel()->isVisible());
    EXPECT_EQ(frame.width(), 480);
    EXPECT_LE(frame.statusLabel()->geometry().right() + 1, 480 - 22);
    EXPECT_GT(frame.statusLabel()->height(), frame.statusLabel()->fontMetrics().height() * 2);
    EXPECT_EQ(frame.statusLabel()->palette().color(QPalette::WindowText), Theme::danger());
    EXPECT_EQ(save->geometry().right() + 1, 480 - 22);
    const QImage image = draw(frame);
    EXPECT_TRUE(near(image.pixelColor(5, 5), Theme::panel()));
    EXPECT_TRUE(shows(image, Theme::danger(), 30));
    EXPECT_TRUE(shows(image, Theme::text(), 30));
}

TEST_F(Controls, FieldsKeepTheirTextAcrossTheEye)
{
    int submitted = 0;
    SecretField field("Password", [&submitted] { ++submitted; });
    QString bound;
    field.onTextChanged([&bound](const QString& text) { bound = text; });
    field.show();
    EXPECT_EQ(field.height(), 34);
    EXPECT_EQ(field.layout()->contentsMargins(), QMargins(10, 0, 10, 0));
    EXPECT_EQ(field.eye()->size(), QSize(20, 20));
    EXPECT_EQ(field.eye()->toolTip(), "Show the password");
    EXPECT_EQ(field.eye()->symbol(), "eye");
    EXPECT_EQ(field.editor()->echoMode(), QLineEdit::Password);

    QTest::keyClicks(field.editor(), "s3cret ");
    EXPECT_EQ(bound, "s3cret ");
    QTest::keyClick(field.editor(), Qt::Key_Return);
    QTest::mouseClick(field.eye(), Qt::LeftButton);
    EXPECT_TRUE(field.isShown());
    EXPECT_EQ(field.eye()->toolTip(), "Hide the password");
    EXPECT_EQ(field.eye()->symbol(), "eye.slash");
    EXPECT_EQ(field.editor()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(field.text(), "s3cret ");
    QTest::keyClick(field.editor(), Qt::Key_Return);
    QTest::mouseClick(field.eye(), Qt::LeftButton);
    EXPECT_EQ(field.text(), "s3cret ");
    EXPECT_EQ(bound, "s3cret ");
    EXPECT_EQ(submitted, 2);

    // Without an action, Return does nothing of its own; disabling reaches the editor.
    PlainField plain("Name");
    plain.show();
    QTest::keyClicks(plain.editor(), "x");
    QTest::keyClick(plain.editor(), Qt::Key_Return);
    EXPECT_EQ(plain.text(), "x");
    EXPECT_EQ(plain.editor()->placeholderText(), "Name");
    plain.setEnabled(false);
    EXPECT_FALSE(plain.editor()->isEnabled());
    plain.setFont(QFont(plain.font().family(), 20));
    EXPECT_EQ(plain.editor()->font().pointSize(), 20);

    // The chrome on any widget: its height, padding and outline.
    FieldChrome* chrome = fieldChrome(new QLabel("~/backups"));
    chrome->resize(200, 34);
    chrome->show();
    EXPECT_EQ(chrome->height(), 34);
    const QImage image = draw(*chrome);
    EXPECT_TRUE(near(image.pixelColor(100, 0), Theme::line(), 12));
    EXPECT_TRUE(near(image.pixelColor(100, 17), Theme::raised()) || near(image.pixelColor(2, 17), Theme::raised()));
    delete chrome;
}

namespace {

// A sample sheet with one of every control.
std::unique_ptr<DialogFrame> sampleSheet()
{
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new SectionHeader("Sign in"));
    column->addWidget(new PlainField("E-mail"));
    auto* secret = new SecretField("Password");
    secret->setText("hunter2");
    column->addWidget(secret);
    auto* pills = new QHBoxLayout;
    pills->addWidget(new Pill("ssh", PillAccent::No));
    pills->addWidget(new Pill("new", PillAccent::Yes));
    pills->addWidget(new Pill("prod", PillAccent::No, QColor(0xE0, 0x5A, 0x2D)));
    pills->addStretch(1);
    column->addLayout(pills);
    column->addWidget(new Card(ThemeRole::Line, 12, new QLabel("A card holds the page's content.")));
    auto* disabled = new StyledButton("Disabled", CompactPrimaryStyle());
    disabled->setEnabled(false);
    return std::make_unique<DialogFrame>(
        "Open a session", 480, "The server refused the sign-in.", true, body,
        QList<QWidget*>{new StyledButton("Delete", CompactQuietStyle(Danger::Yes)), disabled,
                        new StyledButton("Cancel", CompactQuietStyle(Danger::No)),
                        new StyledButton("Connect", CompactPrimaryStyle())});
}

} // namespace

// The sample sheet in both appearances, saved for a person to look at (not committed).
TEST_F(Controls, SampleSheetInBothAppearances)
{
    for (const char* theme : {"dark", "light"}) {
        SCOPED_TRACE(theme);
        ThemeController::apply(theme);
        auto sheet = sampleSheet();
        DialogFrame& frame = *sheet;
        frame.show();
        frame.adjustSize();
        const QImage image = draw(frame);
        EXPECT_TRUE(shows(image, Theme::text(), 30));
        EXPECT_TRUE(shows(image, Theme::accent(), 4));
        const QString folder = QStringLiteral(OSTREL_TEST_ARTIFACTS);
        QDir().mkpath(folder);
        EXPECT_TRUE(image.save(folder + "/sample-sheet-" + theme + ".png"));
    }
}

// The same sheet as a real window on an X server (the Xvfb run registered beside the suite),
// taken from the screen itself.
TEST_F(Controls, SampleSheetOnAScreen)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    for (const char* theme : {"dark", "light"}) {
        SCOPED_TRACE(theme);
        ThemeController::apply(theme);
        auto sheet = sampleSheet();
        sheet->move(40, 40);
        sheet->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet.get()));
        ASSERT_TRUE(test::waitFor([&] { return sheet->isVisible(); }));
        QCoreApplication::processEvents();
        const QImage shot = sheet->screen()->grabWindow(0, sheet->x(), sheet->y(), sheet->width(), sheet->height()).toImage();
        EXPECT_TRUE(shows(shot, Theme::accent(), 4));
        EXPECT_TRUE(shows(shot, Theme::danger(), 30));
        const QString folder = QStringLiteral(OSTREL_TEST_ARTIFACTS);
        QDir().mkpath(folder);
        EXPECT_TRUE(shot.save(folder + "/screen-sheet-" + theme + ".png"));
    }
}

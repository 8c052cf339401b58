#include "FakePortal.h"
#include "QtApp.h"

#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/DesktopPortal.h"
#include "Ostrel/UI/Theme.h"

#include "testsupport/DbusSession.h"

#include <QCheckBox>
#include <QDBusConnection>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>

using namespace ostrel::app;
using ostrel::app::test::qtApp;
using ostrel::app::test::waitFor;

namespace {

// A desktop whose preference the test sets and changes.
class StubDesktop : public DesktopAppearance {
public:
    explicit StubDesktop(std::optional<DesktopScheme> scheme) : m_scheme(scheme) {}
    std::optional<DesktopScheme> read() override { return m_scheme; }
    void watch(std::function<void(std::optional<DesktopScheme>)> changed) override { m_changed = std::move(changed); }
    void change(std::optional<DesktopScheme> scheme)
    {
        m_scheme = scheme;
        if (m_changed)
            m_changed(scheme);
    }

private:
    std::optional<DesktopScheme> m_scheme;
    std::function<void(std::optional<DesktopScheme>)> m_changed;
};

} // namespace

TEST(Theme, RolesBecomeColoursWithTheirOpacity)
{
    struct Case { ThemeRole role; Appearance appearance; const char* rgb; double alpha; };
    const Case cases[] = {
        {ThemeRole::Bg, Appearance::Dark, "#14161c", 1.0},
        {ThemeRole::Bg, Appearance::Light, "#f4f5f8", 1.0},
        {ThemeRole::Accent, Appearance::Dark, "#2de0c2", 1.0},
        {ThemeRole::Accent, Appearance::Light, "#0e9f8a", 1.0},
        {ThemeRole::AccentWash, Appearance::Dark, "#2de0c2", 0.1},
        {ThemeRole::AccentWash, Appearance::Light, "#0e9f8a", 0.1},
        {ThemeRole::OnAccent, Appearance::Light, "#ffffff", 1.0},
        {ThemeRole::Danger, Appearance::Light, "#d93636", 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rgb);
        const QColor color = Theme::color(c.role, c.appearance);
        EXPECT_EQ(color.name().toStdString(), c.rgb);
        EXPECT_NEAR(color.alphaF(), c.alpha, 0.005);
    }
    // Every role has both values and they differ, so a switch of appearance shows.
    for (const auto& values : themeRoles()) {
        SCOPED_TRACE(values.name);
        EXPECT_NE(values.dark, values.light);
        EXPECT_EQ(&themeRoles()[static_cast<size_t>(values.role)], &values);
    }
}

TEST(Theme, ChoiceAndDesktopDecideTheAppearance)
{
    using S = DesktopScheme;
    struct Case { const char* theme; std::optional<S> desktop; Appearance expected; };
    const Case cases[] = {
        {"light", S::PreferDark, Appearance::Light},
        {"dark", S::PreferLight, Appearance::Dark},
        {"Light", S::PreferLight, Appearance::Dark},      // only the exact text selects light
        {"", std::nullopt, Appearance::Dark},
        {"blue", S::PreferLight, Appearance::Dark},
        {"system", S::PreferLight, Appearance::Light},
        {"system", S::PreferDark, Appearance::Dark},
        {"system", S::NoPreference, Appearance::Light},
        {"system", std::nullopt, Appearance::Dark},      // no desktop answered
        {"System", S::PreferLight, Appearance::Dark},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.theme);
        EXPECT_EQ(effectiveAppearance(parseThemeChoice(c.theme), c.desktop), c.expected);
    }
    EXPECT_EQ(desktopSchemeFromPortal(1), S::PreferDark);
    EXPECT_EQ(desktopSchemeFromPortal(3), std::nullopt);
    EXPECT_EQ(desktopSchemeFromPortal(-1), std::nullopt);
}

TEST(Theme, ColorMarksAreSixHexDigits)
{
    struct Case { const char* text; std::optional<uint32_t> rgb; };
    const Case cases[] = {
        {"#2de0c2", 0x2DE0C2}, {"2DE0C2", 0x2DE0C2}, {"#000000", 0}, {"ffffff", 0xFFFFFF},
        {"+abcde", 0xABCDE},                   // the integer conversion's plus sign
        {"-00000", 0},                         // minus only before zero
        {"-00001", std::nullopt},
        {"", std::nullopt}, {"#", std::nullopt}, {"#abc", std::nullopt},
        {"#2de0c2ff", std::nullopt},           // no alpha
        {"##2de0c2", std::nullopt},            // one "#" only
        {"2de0cg", std::nullopt}, {" 2de0c", std::nullopt}, {"0x2de0", std::nullopt},
        {"+-1234", std::nullopt},
        {"#2de0c\xc3\xa9", std::nullopt},      // six characters, one of them not a digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(colorFromCss(c.text), c.rgb);
    }
    const auto color = Color("#2de0c2");
    ASSERT_TRUE(color);
    EXPECT_EQ(*color, QColor(0x2D, 0xE0, 0xC2));
    EXPECT_EQ(Color("#2de0c2"), Color("2DE0C2"));
}

TEST(ThemeController, FollowsTheDesktopWhileSetToSystem)
{
    qtApp();
    auto owned = std::make_unique<StubDesktop>(DesktopScheme::PreferLight);
    StubDesktop* desktop = owned.get();
    ThemeController::setDesktop(std::move(owned));
    // Observers stay for the process, so this one must outlive the test.
    auto seen = std::make_shared<std::vector<Appearance>>();
    ThemeController::observe([seen](Appearance a) { seen->push_back(a); });

    ThemeController::apply("dark");
    ThemeController::apply("system");
    EXPECT_EQ(ThemeController::effective(), "light");
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), Theme::color(ThemeRole::Bg, Appearance::Light));
    EXPECT_EQ(Theme::text(), Theme::color(ThemeRole::Text, Appearance::Light));

    desktop->change(DesktopScheme::PreferDark);
    EXPECT_EQ(ThemeController::effective(), "dark");
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), Theme::color(ThemeRole::Bg, Appearance::Dark));

    // A fixed choice ignores the desktop.
    ThemeController::apply("light");
    desktop->change(DesktopScheme::PreferDark);
    EXPECT_EQ(ThemeController::effective(), "light");
    ThemeController::apply("Light");
    EXPECT_EQ(ThemeController::effective(), "dark");
    EXPECT_EQ((std::vector{Appearance::Light, Appearance::Dark, Appearance::Light, Appearance::Dark}), *seen);
    ThemeController::setDesktop(nullptr);
}

// A label with its own text colour and a stock control under a style sheet, deep in a shown
// window, follow a change of appearance: Qt tells neither of them by itself.
TEST(ThemeController, LabelsWithTheirOwnColourAndStyledControlsFollowAChange)
{
    qtApp();
    ThemeController::apply("light");
    QWidget window;
    QWidget inner(&window);
    auto* label = new ThemedLabel(QStringLiteral("ostrel"), 15, Weight::Semibold, ThemeRole::Text, &inner);
    QWidget styled(&window);
    styled.setStyleSheet(QStringLiteral("QWidget{background:transparent;}"));
    auto* box = new QCheckBox(QStringLiteral("tick"), &styled);
    window.show();
    for (const char* theme : {"dark", "light", "dark"}) {
        SCOPED_TRACE(theme);
        ThemeController::apply(theme);
        const auto appearance = std::string(theme) == "dark" ? Appearance::Dark : Appearance::Light;
        EXPECT_EQ(label->palette().color(QPalette::WindowText), Theme::color(ThemeRole::Text, appearance));
        EXPECT_EQ(box->palette().color(QPalette::WindowText), Theme::palette(appearance).color(QPalette::WindowText));
    }
}

class DesktopPortalTest : public testing::Test {
protected:
    DesktopPortalTest()
    {
        qtApp();
        m_client = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(m_session.address()), QStringLiteral("portal-client")));
    }
    ~DesktopPortalTest() override
    {
        m_client.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("portal-client"));
    }
    ostrel::testsupport::DbusSession m_session;
    std::unique_ptr<QDBusConnection> m_client;
};

TEST_F(DesktopPortalTest, ReadsTheColourSchemeFromTheBus)
{
    test::FakePortal portal(m_session.address());
    DesktopPortal reader(*m_client);
    struct Case { uint32_t value; std::optional<DesktopScheme> scheme; };
    const Case cases[] = {
        {1, DesktopScheme::PreferDark}, {2, DesktopScheme::PreferLight},
        {0, DesktopScheme::NoPreference}, {7, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        portal.setScheme(c.value);
        EXPECT_EQ(reader.read(), c.scheme);
    }
    EXPECT_EQ(portal.reads(), 4);
}

TEST_F(DesktopPortalTest, NoPortalOnTheBusIsNoAnswer)
{
    DesktopPortal reader(*m_client);
    EXPECT_EQ(reader.read(), std::nullopt);
    DesktopPortal unconnected(QDBusConnection(QStringLiteral("never-connected")));
    EXPECT_EQ(unconnected.read(), std::nullopt);
}

TEST_F(DesktopPortalTest, SystemThemeFollowsTheSettingChangedSignal)
{
    test::FakePortal portal(m_session.address());
    portal.setScheme(2);
    ThemeController::setDesktop(std::make_unique<DesktopPortal>(*m_client));
    ThemeController::apply("system");
    EXPECT_EQ(ThemeController::effective(), "light");

    // Other settings of the portal change nothing; the scheme's own change does. A read through
    // the same bus after the unrelated ones is answered only after they were delivered, so once
    // it is back and the events are handled, they have had their chance to act.
    portal.announce(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("accent-color"), 1);
    portal.announce(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme"), 1);
    const int reads = portal.reads();
    DesktopPortal(*m_client).read();
    ASSERT_EQ(portal.reads(), reads + 1);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(ThemeController::effective(), "light");
    portal.announce(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 1);
    EXPECT_TRUE(waitFor([] { return ThemeController::effective() == "dark"; }));
    portal.announce(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 0);
    EXPECT_TRUE(waitFor([] { return ThemeController::effective() == "light"; }));
    ThemeController::setDesktop(nullptr);
    ThemeController::apply("dark");
}

#include "Ostrel/UI/Theme.h"

#include "Ostrel/UI/DesktopPortal.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include <vector>

namespace ostrel::app {

namespace {

struct ControllerState {
    ThemeChoice choice = ThemeChoice::Dark;
    Appearance appearance = Appearance::Dark;
    std::unique_ptr<DesktopAppearance> desktop;
    std::optional<DesktopScheme> scheme;
    bool watching = false;
    std::vector<std::function<void(Appearance)>> observers;
};

ControllerState& controller()
{
    static ControllerState state;
    return state;
}

// What a widget does again after a change of the appearance; goes with the widget.
class Follower : public QObject {
public:
    Follower(QWidget& owner, std::function<void()> apply) : QObject(&owner), apply(std::move(apply)) {}
    const std::function<void()> apply;
};

std::vector<QPointer<Follower>>& followers()
{
    static std::vector<QPointer<Follower>> all;
    return all;
}

void runFollowers()
{
    auto& all = followers();
    std::erase_if(all, [](const QPointer<Follower>& each) { return each.isNull(); });
    const auto now = all;   // an apply may make widgets that follow too
    for (const auto& each : now)
        if (each)
            each->apply();
}

QColor toQColor(RoleColor value)
{
    QColor color(static_cast<int>((value.rgb >> 16) & 0xFF), static_cast<int>((value.rgb >> 8) & 0xFF),
                 static_cast<int>(value.rgb & 0xFF));
    color.setAlphaF(static_cast<float>(value.opacity));
    return color;
}

void installPalette(Appearance appearance)
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    // Fusion draws the stock widgets from the palette alone, so they match the roles.
    if (QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0)
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(Theme::palette(appearance));
    // Qt tells only the widgets that follow the application's palette; those that set a colour
    // of their own (themed labels) hear of the change here, and every control that paints from
    // the roles repaints.
    // Widgets under a style sheet took their palette when they were polished: polish them again.
    QEvent changed(QEvent::ApplicationPaletteChange);
    for (QWidget* widget : QApplication::allWidgets()) {
        if (widget->testAttribute(Qt::WA_StyleSheet)) {
            widget->style()->unpolish(widget);
            widget->style()->polish(widget);
        }
        if (widget->testAttribute(Qt::WA_SetPalette) && !widget->isWindow())
            QCoreApplication::sendEvent(widget, &changed);
        widget->update();
    }
}

void settle()
{
    auto& s = controller();
    const Appearance next = effectiveAppearance(s.choice, s.scheme);
    const bool changed = next != s.appearance;
    s.appearance = next;
    installPalette(next);
    if (changed) {
        runFollowers();
        const auto observers = s.observers;   // an observer may add another
        for (const auto& observer : observers)
            observer(next);
    }
}

} // namespace

QColor Theme::color(ThemeRole role, Appearance appearance) { return toQColor(roleColor(role, appearance)); }
QColor Theme::color(ThemeRole role) { return color(role, controller().appearance); }
QColor Theme::bg() { return color(ThemeRole::Bg); }
QColor Theme::panel() { return color(ThemeRole::Panel); }
QColor Theme::raised() { return color(ThemeRole::Raised); }
QColor Theme::hover() { return color(ThemeRole::Hover); }
QColor Theme::line() { return color(ThemeRole::Line); }
QColor Theme::text() { return color(ThemeRole::Text); }
QColor Theme::muted() { return color(ThemeRole::Muted); }
QColor Theme::faint() { return color(ThemeRole::Faint); }
QColor Theme::accent() { return color(ThemeRole::Accent); }
QColor Theme::accentDim() { return color(ThemeRole::AccentDim); }
QColor Theme::accentWash() { return color(ThemeRole::AccentWash); }
QColor Theme::onAccent() { return color(ThemeRole::OnAccent); }
QColor Theme::danger() { return color(ThemeRole::Danger); }

void Theme::follow(QWidget& owner, std::function<void()> apply, const char* slot)
{
    apply();
    // A colour given again replaces the one it follows instead of piling up behind it.
    if (slot)
        for (QObject* child : owner.children())
            if (auto* before = dynamic_cast<Follower*>(child); before && before->objectName() == QLatin1String(slot))
                delete before;
    auto* follower = new Follower(owner, std::move(apply));
    if (slot)
        follower->setObjectName(QLatin1String(slot));
    followers().push_back(follower);
}

QWidget* Theme::fill(QWidget* widget, ThemeRole role)
{
    widget->setAutoFillBackground(true);
    follow(
        *widget,
        [widget, role] {
            QPalette palette = widget->palette();
            palette.setColor(QPalette::Window, color(role));
            widget->setPalette(palette);
        },
        "themeFill");
    return widget;
}

void Theme::textColour(QWidget* widget, ThemeColor colour)
{
    follow(
        *widget,
        [widget, colour] {
            QPalette palette = widget->palette();
            for (const auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
                palette.setColor(role, colour.resolve());
            widget->setPalette(palette);
        },
        "themeText");
}

QPalette Theme::palette(Appearance appearance)
{
    const auto c = [appearance](ThemeRole role) { return color(role, appearance); };
    QPalette p;
    p.setColor(QPalette::Window, c(ThemeRole::Bg));
    p.setColor(QPalette::WindowText, c(ThemeRole::Text));
    p.setColor(QPalette::Base, c(ThemeRole::Raised));
    p.setColor(QPalette::AlternateBase, c(ThemeRole::Panel));
    p.setColor(QPalette::Text, c(ThemeRole::Text));
    p.setColor(QPalette::PlaceholderText, c(ThemeRole::Faint));
    p.setColor(QPalette::Button, c(ThemeRole::Raised));
    p.setColor(QPalette::ButtonText, c(ThemeRole::Text));
    p.setColor(QPalette::BrightText, c(ThemeRole::Danger));
    p.setColor(QPalette::Highlight, c(ThemeRole::Accent));
    p.setColor(QPalette::HighlightedText, c(ThemeRole::OnAccent));
    p.setColor(QPalette::Link, c(ThemeRole::Accent));
    p.setColor(QPalette::ToolTipBase, c(ThemeRole::Raised));
    p.setColor(QPalette::ToolTipText, c(ThemeRole::Text));
    p.setColor(QPalette::Light, c(ThemeRole::Hover));
    p.setColor(QPalette::Midlight, c(ThemeRole::Hover));
    p.setColor(QPalette::Mid, c(ThemeRole::Line));
    p.setColor(QPalette::Dark, c(ThemeRole::Line));
    p.setColor(QPalette::Shadow, c(ThemeRole::Bg));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, c(ThemeRole::Faint));
    return p;
}

std::optional<QColor> Color(std::string_view css)
{
    const auto rgb = colorFromCss(css);
    if (!rgb)
        return std::nullopt;
    return toQColor({*rgb, 1.0});
}

void ThemeController::apply(std::string_view theme)
{
    auto& s = controller();
    s.choice = parseThemeChoice(theme);
    if (s.choice == ThemeChoice::System) {
        if (!s.desktop)
            s.desktop = std::make_unique<DesktopPortal>();
        s.scheme = s.desktop->read();
        if (!s.watching) {
            s.watching = true;
            DesktopAppearance* source = s.desktop.get();
            s.desktop->watch([source](std::optional<DesktopScheme> scheme) {
                auto& state = controller();
                if (state.desktop.get() != source)
                    return;   // a replaced source that still reports
                state.scheme = scheme;
                if (state.choice == ThemeChoice::System)
                    settle();
            });
        }
    }
    settle();
}

std::string ThemeController::effective() { return appearanceName(controller().appearance); }

Appearance ThemeController::effectiveAppearance() { return controller().appearance; }

void ThemeController::setDesktop(std::unique_ptr<DesktopAppearance> desktop)
{
    auto& s = controller();
    s.desktop = std::move(desktop);
    s.scheme.reset();
    s.watching = false;
}

void ThemeController::observe(std::function<void(Appearance)> changed)
{
    controller().observers.push_back(std::move(changed));
}

} // namespace ostrel::app

#pragma once
// The palette roles as Qt colours, and the one switch of the application's appearance.
// Controls ask Theme for a role each time they paint, and ThemeController replaces the
// application palette when the appearance changes, so every widget repaints in the new
// colours without doing anything itself. Main thread only.

#include "Ostrel/UI/ThemePalette.h"

#include <QColor>
#include <QPalette>

class QWidget;

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::app {

class ThemeColor;

namespace Theme {
    QColor color(ThemeRole role, Appearance appearance);
    // For the appearance in effect now.
    QColor color(ThemeRole role);
    QColor bg();
    QColor panel();
    QColor raised();
    QColor hover();
    QColor line();
    QColor text();
    QColor muted();
    QColor faint();
    QColor accent();
    QColor accentDim();
    QColor accentWash();
    QColor onAccent();
    QColor danger();
    // The application palette built from the roles, for the stock widgets (fields, boxes).
    QPalette palette(Appearance appearance);
    // For a widget that keeps colours of its own (a palette or a style sheet made from the
    // roles): runs `apply` now and again after each change of the appearance, while `owner`
    // lives. A `slot` names what is followed: following it again replaces the earlier apply.
    void follow(QWidget& owner, std::function<void()> apply, const char* slot = nullptr);
    // The widget's background filled with the role, following the appearance; the widget.
    QWidget* fill(QWidget* widget, ThemeRole role);
    // The widget's text drawn in the role, following the appearance.
    void textColour(QWidget* widget, ThemeColor colour);
} // namespace Theme

// A colour given to a control: a role that follows the appearance, or a fixed colour
// (a client's colour mark).
class ThemeColor {
public:
    ThemeColor(ThemeRole role) : m_role(role) {}
    ThemeColor(QColor fixed) : m_fixed(fixed) {}
    QColor resolve() const { return m_role ? Theme::color(*m_role) : m_fixed; }
    friend bool operator==(const ThemeColor&, const ThemeColor&) = default;

private:
    std::optional<ThemeRole> m_role;
    QColor m_fixed;
};

// Turns a colour mark text into a colour; nothing for a text that is not one.
std::optional<QColor> Color(std::string_view css);

// Where the desktop's light or dark preference comes from (the settings portal in the
// application, a stand-in in tests).
class DesktopAppearance {
public:
    virtual ~DesktopAppearance() = default;
    // The preference now; nothing when no desktop answers.
    virtual std::optional<DesktopScheme> read() = 0;
    // Calls `changed` on the main thread whenever the desktop's preference changes.
    virtual void watch(std::function<void(std::optional<DesktopScheme>)> changed) = 0;
};

class ThemeController {
public:
    // "light", "system" or anything else for dark. Applying "system" asks the desktop.
    static void apply(std::string_view theme);
    // "light" or "dark": what is in effect now.
    static std::string effective();
    static Appearance effectiveAppearance();
    // The desktop source; by default the settings portal on the session bus, made on the first
    // "system". Replacing it forgets what the previous one said.
    static void setDesktop(std::unique_ptr<DesktopAppearance> desktop);
    // Runs `changed` after every change of the appearance in effect; for as long as the process.
    static void observe(std::function<void(Appearance)> changed);
};

} // namespace ostrel::app

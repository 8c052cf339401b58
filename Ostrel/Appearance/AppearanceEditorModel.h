#pragma once
// The terminal look being edited, and the rules through which the editor's controls read and
// write it. Every setting of a look may be unset ("Default"): it then comes from the look under
// it when the look is resolved. Every write is one whole assignment of the look, and the
// owner's onChange hears only of real changes. The rules need no toolkit; the form binds its
// controls to them. Main thread.

#include "Ostrel/UI/Published.h"
#include "OstrelAppCore/Settings/TerminalLook.h"
#include "OstrelTerminal/TerminalAppearance.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::app {

// An installed font family as the font list sees it.
struct FontFamily {
    std::string name;
    bool fixedPitch = false;
};

class AppearanceEditorModel {
public:
    explicit AppearanceEditorModel(std::optional<core::TerminalLook> look = std::nullopt);
    AppearanceEditorModel(const AppearanceEditorModel&) = delete;
    AppearanceEditorModel& operator=(const AppearanceEditorModel&) = delete;

    const core::TerminalLook& look() const { return m_look.get(); }
    // Nothing happens for a look equal to the current one.
    void setLook(core::TerminalLook look);
    // Told after every change of the look or of showColours (the form redraws).
    uint64_t observe(std::function<void()> changed);
    void removeObserver(uint64_t id);

    // Whether the form shows its custom colours; only the form's show/hide button writes it.
    Published<bool> showColours{false};
    // Installed by the screen that owns the model; told about every change of the look.
    std::function<void(const core::TerminalLook&)> onChange;

    // The fixed-pitch families the font menu offers, built on first use for the process: the
    // demo's list in a demo, else `fontSource`'s fixed-pitch families without names beginning
    // with ".", in a stable case-insensitive order.
    static const std::vector<std::string>& monospacedFonts();
    // Where the installed families come from (the form installs the toolkit's list).
    static void setFontSource(std::function<std::vector<FontFamily>()> source);
    // The list rule on its own.
    static std::vector<std::string> fontList(const std::vector<FontFamily>& installed);

private:
    Published<core::TerminalLook> m_look;
    std::vector<std::pair<uint64_t, uint64_t>> m_observers;   // (look id, showColours id)
    uint64_t m_next = 0;
};

template <class V> using LookItems = std::vector<std::pair<std::string, V>>;

// The editor's control rules over one model: which menu entries write what, the check boxes,
// the colour wells and the sixteen ANSI colours, and the appearance the preview shows.
class AppearanceRules {
public:
    // `under` lies under the edited look (none on the settings page); `appTheme` gives
    // "light" or "dark" at the moment it is asked.
    AppearanceRules(std::shared_ptr<AppearanceEditorModel> model, std::optional<core::TerminalLook> under,
                    bool allowMatch, std::function<std::string()> appTheme);

    AppearanceEditorModel& model() const { return *m_model; }
    const std::optional<core::TerminalLook>& under() const { return m_under; }
    bool allowMatch() const { return m_allowMatch; }

    // What the edited look sets wins over `under`.
    terminal::TerminalAppearance resolved() const;

    // The menus. `defaultFamily` names the family the built-in appearance gets.
    static LookItems<std::optional<std::string>> fontItems(const std::string& defaultFamily,
                                                           const std::vector<std::string>& fonts);
    static LookItems<std::optional<double>> sizeItems();
    static LookItems<std::optional<double>> lineHeightItems();
    static LookItems<std::optional<std::string>> cursorItems();
    LookItems<std::optional<std::string>> schemeItems() const;

    std::optional<std::string> fontFamily() const { return look().fontFamily; }
    void setFontFamily(std::optional<std::string> family);
    std::optional<double> fontSize() const { return look().fontSize; }
    void setFontSize(std::optional<double> size);
    std::optional<double> lineHeight() const { return look().lineHeight; }
    void setLineHeight(std::optional<double> height);
    // "underline" or "bar"; anything else stored reads as unset (a block).
    std::optional<std::string> cursor() const;
    void setCursor(std::optional<std::string> cursor);
    // "dark" or "light"; anything else reads as unset ("Match the app"), or as the app theme
    // when matching is not offered. Choosing "Match the app" clears the field.
    std::optional<std::string> scheme() const;
    void setScheme(std::optional<std::string> scheme);

    // A box is ticked only when the look stores true; unticking clears the field.
    using Flag = std::optional<bool> core::TerminalLook::*;
    bool flag(Flag field) const;
    void setFlag(Flag field, bool on);

    // A main colour: the look's own, else the one the terminal really shows. Written with its
    // opacity.
    using Colour = std::optional<uint32_t> core::TerminalLook::*;
    uint32_t swatch(Colour field) const;
    void setSwatch(Colour field, uint32_t argb);

    // ANSI colour 0 to 15 of the working palette: the look's, else the resolved appearance's,
    // else the emulator's first sixteen. A write stores all sixteen, this one fully opaque.
    std::vector<uint32_t> palette() const;
    uint32_t ansi(int index) const;
    void setAnsi(int index, uint32_t argb);

    // Clears the five colour fields, each as its own assignment.
    void useSchemeColours();

    // Components 0 to 1, clamped, times 255, rounded half away from zero, packed 0xAARRGGBB.
    static uint32_t argb(double alpha, double red, double green, double blue);

private:
    const core::TerminalLook& look() const { return m_model->look(); }
    template <class F> void edit(F&& change);

    std::shared_ptr<AppearanceEditorModel> m_model;
    std::optional<core::TerminalLook> m_under;
    bool m_allowMatch;
    std::function<std::string()> m_appTheme;
};

} // namespace ostrel::app

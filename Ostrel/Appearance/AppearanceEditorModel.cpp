#include "Ostrel/Appearance/AppearanceEditorModel.h"

#include "OstrelAppCore/Demo/DemoIdentity.h"
#include "OstrelPlatform/Text.h"
#include "OstrelTerminal/TerminalEmulator.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace ostrel::app {

using core::TerminalLook;

namespace {

std::mutex sourceLock;
std::function<std::vector<FontFamily>()>& fontSource()
{
    static std::function<std::vector<FontFamily>()> source;
    return source;
}

} // namespace

AppearanceEditorModel::AppearanceEditorModel(std::optional<TerminalLook> look)
    : m_look(look.value_or(TerminalLook()))
{
    const auto& l = m_look.get();
    showColours.set(l.foreground || l.background || l.cursorColor || l.selectionColor || l.ansi);
}

void AppearanceEditorModel::setLook(TerminalLook look)
{
    if (look == m_look.get())
        return;
    m_look.set(std::move(look));
    if (onChange)
        onChange(m_look.get());
}

uint64_t AppearanceEditorModel::observe(std::function<void()> changed)
{
    m_observers.emplace_back(m_look.observe(changed), showColours.observe(changed));
    return m_observers.back().first;
}

void AppearanceEditorModel::removeObserver(uint64_t id)
{
    for (auto it = m_observers.begin(); it != m_observers.end(); ++it)
        if (it->first == id) {
            m_look.removeObserver(it->first);
            showColours.removeObserver(it->second);
            m_observers.erase(it);
            return;
        }
}

void AppearanceEditorModel::setFontSource(std::function<std::vector<FontFamily>()> source)
{
    std::lock_guard lock(sourceLock);
    fontSource() = std::move(source);
}

std::vector<std::string> AppearanceEditorModel::fontList(const std::vector<FontFamily>& installed)
{
    std::vector<std::string> out;
    for (const auto& family : installed)
        if (!family.name.empty() && family.name.front() != '.' && family.fixedPitch)
            out.push_back(family.name);
    std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return platform::Text::compareCaseInsensitive(a, b) < 0;
    });
    return out;
}

const std::vector<std::string>& AppearanceEditorModel::monospacedFonts()
{
    // One look at the installed families per process: asking for each is slow.
    static const std::vector<std::string> fonts = [] {
        if (core::DemoIdentity::isDemo())
            return core::DemoIdentity::fonts();
        std::function<std::vector<FontFamily>()> source;
        {
            std::lock_guard lock(sourceLock);
            source = fontSource();
        }
        return source ? fontList(source()) : std::vector<std::string>();
    }();
    return fonts;
}

AppearanceRules::AppearanceRules(std::shared_ptr<AppearanceEditorModel> model, std::optional<TerminalLook> under,
                                 bool allowMatch, std::function<std::string()> appTheme)
    : m_model(std::move(model)), m_under(std::move(under)), m_allowMatch(allowMatch), m_appTheme(std::move(appTheme))
{
}

terminal::TerminalAppearance AppearanceRules::resolved() const
{
    const std::string theme = m_appTheme ? m_appTheme() : std::string("dark");
    if (!m_under)
        return core::LookResolver::resolve(look(), std::nullopt, theme);
    return core::LookResolver::resolve(m_under, look(), theme);
}

template <class F> void AppearanceRules::edit(F&& change)
{
    TerminalLook next = look();
    change(next);
    m_model->setLook(std::move(next));
}

LookItems<std::optional<std::string>> AppearanceRules::fontItems(const std::string& defaultFamily,
                                                                 const std::vector<std::string>& fonts)
{
    LookItems<std::optional<std::string>> items{{"Default (" + defaultFamily + ")", std::nullopt}};
    for (const auto& name : fonts)
        items.emplace_back(name, name);
    return items;
}

LookItems<std::optional<double>> AppearanceRules::sizeItems()
{
    LookItems<std::optional<double>> items{{"Default (13)", std::nullopt}};
    for (int size = 8; size <= 32; ++size)
        items.emplace_back(std::to_string(size), static_cast<double>(size));
    return items;
}

LookItems<std::optional<double>> AppearanceRules::lineHeightItems()
{
    return {{"Default", std::nullopt},
            {"Tight (1.0)", 1.0},
            {"Comfortable (1.15)", 1.15},
            {"Roomy (1.3)", 1.3},
            {"Airy (1.5)", 1.5}};
}

LookItems<std::optional<std::string>> AppearanceRules::cursorItems()
{
    return {{"Block (default)", std::nullopt}, {"Underline", "underline"}, {"Bar", "bar"}};
}

LookItems<std::optional<std::string>> AppearanceRules::schemeItems() const
{
    if (m_allowMatch)
        return {{"Match the app", std::nullopt}, {"Dark", "dark"}, {"Light", "light"}};
    return {{"Dark", "dark"}, {"Light", "light"}};
}

void AppearanceRules::setFontFamily(std::optional<std::string> family)
{
    edit([&](TerminalLook& l) { l.fontFamily = std::move(family); });
}

void AppearanceRules::setFontSize(std::optional<double> size)
{
    edit([&](TerminalLook& l) { l.fontSize = size; });
}

void AppearanceRules::setLineHeight(std::optional<double> height)
{
    edit([&](TerminalLook& l) { l.lineHeight = height; });
}

std::optional<std::string> AppearanceRules::cursor() const
{
    const auto& stored = look().cursor;
    if (stored == "underline" || stored == "bar")
        return stored;
    return std::nullopt;
}

void AppearanceRules::setCursor(std::optional<std::string> cursor)
{
    edit([&](TerminalLook& l) { l.cursor = std::move(cursor); });
}

std::optional<std::string> AppearanceRules::scheme() const
{
    const auto& stored = look().scheme;
    if (stored == "dark" || stored == "light")
        return stored;
    if (m_allowMatch)
        return std::nullopt;
    return m_appTheme ? m_appTheme() : std::string("dark");
}

void AppearanceRules::setScheme(std::optional<std::string> scheme)
{
    edit([&](TerminalLook& l) { l.scheme = std::move(scheme); });
}

bool AppearanceRules::flag(Flag field) const
{
    return look().*field == true;
}

void AppearanceRules::setFlag(Flag field, bool on)
{
    // Unticked means "as underneath", not "off": the field is cleared.
    edit([&](TerminalLook& l) { l.*field = on ? std::optional(true) : std::nullopt; });
}

uint32_t AppearanceRules::swatch(Colour field) const
{
    if (const auto own = look().*field)
        return *own;
    const auto shown = resolved();
    if (field == &TerminalLook::foreground)
        return shown.foreground;
    if (field == &TerminalLook::background)
        return shown.background;
    if (field == &TerminalLook::cursorColor)
        return shown.cursorColor;
    return shown.selectionColor;
}

void AppearanceRules::setSwatch(Colour field, uint32_t argb)
{
    edit([&](TerminalLook& l) { l.*field = argb; });
}

std::vector<uint32_t> AppearanceRules::palette() const
{
    if (look().ansi && look().ansi->size() == 16)
        return *look().ansi;
    if (const auto inherited = resolved().ansi; inherited && inherited->size() == 16)
        return *inherited;
    const auto& standard = terminal::TerminalEmulator::palette();
    return {standard.begin(), standard.begin() + 16};
}

uint32_t AppearanceRules::ansi(int index) const
{
    if (index < 0 || index > 15)
        return 0xFF000000;
    return palette()[static_cast<size_t>(index)];
}

void AppearanceRules::setAnsi(int index, uint32_t argb)
{
    if (index < 0 || index > 15)
        return;
    auto colours = palette();
    colours[static_cast<size_t>(index)] = argb | 0xFF000000u;
    edit([&](TerminalLook& l) { l.ansi = std::move(colours); });
}

void AppearanceRules::useSchemeColours()
{
    for (const Colour field : {&TerminalLook::foreground, &TerminalLook::background, &TerminalLook::cursorColor,
                               &TerminalLook::selectionColor})
        edit([&](TerminalLook& l) { l.*field = std::nullopt; });
    edit([](TerminalLook& l) { l.ansi = std::nullopt; });
}

uint32_t AppearanceRules::argb(double alpha, double red, double green, double blue)
{
    const auto channel = [](double value) -> uint32_t {
        if (!(value > 0))   // NaN too
            return 0;
        // std::round rounds halves away from zero.
        return static_cast<uint32_t>(std::round(std::min(value, 1.0) * 255.0));
    };
    return channel(alpha) << 24 | channel(red) << 16 | channel(green) << 8 | channel(blue);
}

} // namespace ostrel::app

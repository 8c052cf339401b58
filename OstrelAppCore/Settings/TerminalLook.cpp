#include "OstrelAppCore/Settings/TerminalLook.h"

#include <charconv>
#include <fmt/format.h>

namespace ostrel::core {

using data::JSONObject;
using data::JSONValue;

namespace {

template <class T> JSONValue orNull(const std::optional<T>& value)
{
    return value ? JSONValue(*value) : JSONValue(nullptr);
}

std::optional<double> number(const JSONObject& object, std::string_view key)
{
    const JSONValue* value = object.find(key);
    if (!value || value->kind() != JSONValue::Kind::Number)
        return std::nullopt;
    return value->doubleValue();
}

std::optional<bool> flag(const JSONObject& object, std::string_view key)
{
    const JSONValue* value = object.find(key);
    return value ? value->boolValue() : std::nullopt;
}

std::optional<uint32_t> colourMember(const JSONObject& object, std::string_view key)
{
    const auto text = object.optStr(key);
    return text ? TerminalLook::color(*text) : std::nullopt;
}

std::optional<std::vector<uint32_t>> palette(const JSONObject& object)
{
    const JSONValue* value = object.find("Ansi");
    const JSONValue::Array* array = value ? value->arrayValue() : nullptr;
    if (!array)
        return std::nullopt;
    std::vector<uint32_t> colours;
    for (const auto& element : *array) {
        if (const auto text = element.stringValue())
            if (const auto c = TerminalLook::color(*text))
                colours.push_back(*c);
    }
    if (colours.size() != 16)
        return std::nullopt;
    return colours;
}

// The first look that sets the field: the specific one, else the default one.
template <class T>
std::optional<T> first(const std::optional<TerminalLook>& specific, const std::optional<TerminalLook>& defaults,
                       std::optional<T> TerminalLook::*field)
{
    if (specific && (*specific).*field)
        return (*specific).*field;
    if (defaults && (*defaults).*field)
        return (*defaults).*field;
    return std::nullopt;
}

terminal::CursorStyle cursorStyle(const std::optional<std::string>& text)
{
    if (text == "underline")
        return terminal::CursorStyle::Underline;
    if (text == "bar")
        return terminal::CursorStyle::Bar;
    return terminal::CursorStyle::Block;
}

} // namespace

JSONValue TerminalLook::json() const
{
    JSONObject object;
    object.set("FontFamily", orNull(fontFamily));
    object.set("FontSize", orNull(fontSize));
    object.set("Bold", orNull(bold));
    object.set("LineHeight", orNull(lineHeight));
    object.set("Cursor", orNull(cursor));
    object.set("CursorBlink", orNull(cursorBlink));
    object.set("Scheme", orNull(scheme));
    if (optionIsMeta)
        object.set("OptionIsMeta", JSONValue(*optionIsMeta));
    const std::pair<const char*, const std::optional<uint32_t>*> colours[] = {
        {"Foreground", &foreground}, {"Background", &background},
        {"CursorColor", &cursorColor}, {"SelectionColor", &selectionColor}};
    for (const auto& [key, value] : colours) {
        if (*value)
            object.set(key, JSONValue(hex(**value)));
    }
    if (ansi && ansi->size() == 16) {
        JSONValue::Array texts;
        for (uint32_t c : *ansi)
            texts.emplace_back(hex(c));
        object.set("Ansi", JSONValue(std::move(texts)));
    }
    return JSONValue(std::move(object));
}

TerminalLook TerminalLook::fromJson(const JSONValue* value)
{
    TerminalLook look;
    const JSONObject* object = value ? value->objectValue() : nullptr;
    if (!object)
        return look;
    if (auto family = object->optStr("FontFamily"); family && !family->empty())
        look.fontFamily = std::move(family);
    look.fontSize = number(*object, "FontSize");
    look.bold = flag(*object, "Bold");
    look.lineHeight = number(*object, "LineHeight");
    look.cursor = object->optStr("Cursor");
    look.cursorBlink = flag(*object, "CursorBlink");
    look.scheme = object->optStr("Scheme");
    look.optionIsMeta = flag(*object, "OptionIsMeta");
    look.foreground = colourMember(*object, "Foreground");
    look.background = colourMember(*object, "Background");
    look.cursorColor = colourMember(*object, "CursorColor");
    look.selectionColor = colourMember(*object, "SelectionColor");
    look.ansi = palette(*object);
    return look;
}

std::string TerminalLook::hex(uint32_t colour)
{
    return fmt::format("#{:08X}", colour);
}

std::optional<uint32_t> TerminalLook::color(std::string_view text)
{
    if (!text.empty() && text.front() == '#')
        text.remove_prefix(1);
    if (text.size() != 6 && text.size() != 8)
        return std::nullopt;
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (error != std::errc() || end != digits.data() + digits.size() || (negative && value != 0))
        return std::nullopt;
    return text.size() == 6 ? (value | 0xFF000000u) : value;
}

terminal::TerminalAppearance LookResolver::resolve(const std::optional<TerminalLook>& defaults,
                                                   const std::optional<TerminalLook>& specific,
                                                   std::string_view appTheme)
{
    using terminal::TerminalAppearance;
    std::string scheme = first(specific, defaults, &TerminalLook::scheme).value_or(std::string(appTheme));
    if (scheme == "match")
        scheme = appTheme;
    const TerminalAppearance base = scheme == "light" ? TerminalAppearance::light() : TerminalAppearance::dark();

    TerminalAppearance out = base;
    out.fontFamily = first(specific, defaults, &TerminalLook::fontFamily).value_or(base.fontFamily);
    out.fontSize = first(specific, defaults, &TerminalLook::fontSize).value_or(base.fontSize);
    out.bold = first(specific, defaults, &TerminalLook::bold).value_or(false);
    out.lineHeight = first(specific, defaults, &TerminalLook::lineHeight).value_or(1.0);
    out.cursor = cursorStyle(first(specific, defaults, &TerminalLook::cursor));
    out.cursorBlink = first(specific, defaults, &TerminalLook::cursorBlink).value_or(false);
    out.optionIsMeta = first(specific, defaults, &TerminalLook::optionIsMeta).value_or(false);
    out.foreground = first(specific, defaults, &TerminalLook::foreground).value_or(base.foreground);
    out.background = first(specific, defaults, &TerminalLook::background).value_or(base.background);
    out.cursorColor = first(specific, defaults, &TerminalLook::cursorColor).value_or(base.cursorColor);
    out.selectionColor = first(specific, defaults, &TerminalLook::selectionColor).value_or(base.selectionColor);
    const auto colours = first(specific, defaults, &TerminalLook::ansi);
    out.ansi = colours && colours->size() == 16 ? colours : base.ansi;
    return out.clamped();
}

} // namespace ostrel::core

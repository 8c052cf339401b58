#include "OstrelAppCore/Serial/SerialPresets.h"

#include "OstrelAppCore/Help/ResourceFinder.h"
#include "OstrelData/JSONValue.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Resources.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <set>
#include <unistd.h>

namespace ostrel::core {

using data::JSONValue;

namespace {

} // namespace

SerialLine SerialLine::from(const data::ClientOptions& options)
{
    return {options.baud, options.dataBits, platform::Text::asciiLowercased(options.parity), options.stopBits, platform::Text::asciiLowercased(options.flowControl)};
}

std::string SerialLine::summary() const
{
    const std::string letter = parity.empty() ? "N" : platform::Text::asciiUppercased(parity.substr(0, 1));
    std::string text = std::to_string(baud) + " " + std::to_string(dataBits) + letter + stopBits;
    if (flowControl == "xonxoff")
        text += ", XON/XOFF";
    else if (flowControl == "rtscts")
        text += ", RTS/CTS";
    else if (flowControl == "dsrdtr")
        text += ", DSR/DTR";
    return text;
}

std::string SerialPreset::label() const
{
    return vendor + ": " + family + " (" + line().summary() + ")";
}

std::string SerialPreset::menuLabel() const
{
    std::string text = family + " (" + line().summary() + ")";
    if (source == "partial")
        text += "  \u00b7  partly checked";
    else if (source != "verified")
        text += "  \u00b7  not checked";
    return text;
}

std::string SerialPreset::sourceText() const
{
    if (source == "verified")
        return "These settings were checked against the vendor's documentation.";
    if (source == "partial")
        return "These settings are only partly checked (documentation for part of the family, or community reports).";
    return "These settings are not checked against the vendor's documentation; if the line prints garbage, try Detect speed.";
}

void SerialPreset::apply(data::ClientOptions& options) const
{
    options.baud = baud;
    options.dataBits = dataBits;
    options.parity = parity;
    options.stopBits = stopBits;
    options.flowControl = flowControl;
}

std::string SerialPreset::help() const
{
    return note.empty() ? sourceText() : note + " " + sourceText();
}

namespace {

struct BadFile {};

// A member of the wrong type spoils the whole file; a missing or null one takes the default.
std::string text(const data::JSONObject& object, std::string_view key, std::string fallback)
{
    const JSONValue* value = object.find(key);
    if (!value || value->isNull())
        return fallback;
    if (value->kind() != JSONValue::Kind::String)
        throw BadFile{};
    return *value->stringValue();
}

int64_t integer(const data::JSONObject& object, std::string_view key, int64_t fallback)
{
    const JSONValue* value = object.find(key);
    if (!value || value->isNull())
        return fallback;
    const auto number = value->kind() == JSONValue::Kind::Number ? value->intValue() : std::nullopt;
    if (!number)
        throw BadFile{};
    return *number;
}

bool isOneOf(const std::string& value, std::initializer_list<const char*> choices)
{
    return std::any_of(choices.begin(), choices.end(), [&](const char* c) { return value == c; });
}

} // namespace

std::vector<SerialPreset> SerialPresets::parse(ByteView bytes)
{
    try {
        const JSONValue root = JSONValue::parse(bytes);
        const auto* array = root.arrayValue();
        if (!array)
            return {};
        std::vector<SerialPreset> presets;
        for (const auto& element : *array) {
            const auto* object = element.objectValue();
            if (!object)
                return {};
            SerialPreset p;
            p.id = text(*object, "id", "");
            p.vendor = text(*object, "vendor", "");
            p.family = text(*object, "family", "");
            p.baud = integer(*object, "baud", 9600);
            p.dataBits = integer(*object, "dataBits", 8);
            p.parity = text(*object, "parity", "none");
            p.stopBits = text(*object, "stopBits", "1");
            p.flowControl = text(*object, "flowControl", "none");
            p.note = text(*object, "note", "");
            p.source = text(*object, "source", "unverified");
            presets.push_back(std::move(p));
        }
        return presets;
    } catch (const JSONValue::ParseError&) {
        return {};
    } catch (const BadFile&) {
        return {};
    }
}

std::vector<SerialPreset> SerialPresets::parse(std::string_view text)
{
    return parse(asBytes(text));
}

std::optional<std::string> SerialPresets::problem(const SerialPreset& p)
{
    if (p.id.empty() || p.vendor.empty() || p.family.empty())
        return "id, vendor and family are required";
    if (p.baud < 300 || p.baud > 4'000'000)
        return "baud out of range";
    if (p.dataBits < 5 || p.dataBits > 8)
        return "data bits must be 5 to 8";
    if (!isOneOf(p.parity, {"none", "even", "odd", "mark", "space"}))
        return "unknown parity";
    if (!isOneOf(p.stopBits, {"1", "1.5", "2"}))
        return "unknown stop bits";
    if (!isOneOf(p.flowControl, {"none", "xonxoff", "rtscts", "dsrdtr"}))
        return "unknown flow control";
    if (!isOneOf(p.source, {"verified", "partial", "unverified"}))
        return "unknown source";
    return std::nullopt;
}

std::vector<SerialPreset> SerialPresets::usable(const std::vector<SerialPreset>& presets)
{
    std::vector<SerialPreset> kept;
    std::set<std::string> ids;
    for (const auto& preset : presets) {
        if (!problem(preset) && ids.insert(preset.id).second)
            kept.push_back(preset);
    }
    return kept;
}

std::vector<SerialPreset> SerialPresets::load(const std::filesystem::path& file)
{
    try {
        const auto bytes = platform::Files::read(file);
        return bytes ? usable(parse(ByteView(*bytes))) : std::vector<SerialPreset>{};
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<std::filesystem::path> SerialPresets::find(const std::optional<std::filesystem::path>& resources,
                                                         const std::vector<std::filesystem::path>& starts)
{
    return ResourceFinder::find(fileName, resources, ResourceFinder::repositoryFolder, starts, 8);
}

const std::vector<SerialPreset>& SerialPresets::all()
{
    static const std::vector<SerialPreset> presets = [] {
        const auto file = find(platform::Resources::folder(), ResourceFinder::defaultStarts());
        return file ? load(*file) : std::vector<SerialPreset>{};
    }();
    return presets;
}

std::vector<std::pair<std::string, std::vector<SerialPreset>>> SerialPresets::byVendor(const std::vector<SerialPreset>& presets)
{
    std::vector<std::pair<std::string, std::vector<SerialPreset>>> groups;
    for (const auto& preset : presets) {
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == preset.vendor; });
        if (group == groups.end())
            groups.emplace_back(preset.vendor, std::vector<SerialPreset>{preset});
        else
            group->second.push_back(preset);
    }
    return groups;
}

std::vector<SerialPreset> SerialPresets::matching(const SerialLine& line, const std::vector<SerialPreset>& presets)
{
    std::vector<SerialPreset> found;
    std::copy_if(presets.begin(), presets.end(), std::back_inserter(found),
                 [&](const SerialPreset& p) { return p.line() == line; });
    return found;
}

std::optional<SerialPreset> SerialPresets::match(const SerialLine& line, const std::vector<SerialPreset>& presets)
{
    auto found = matching(line, presets);
    if (found.size() != 1)
        return std::nullopt;
    return found.front();
}

std::optional<SerialPreset> SerialPresets::shown(const std::optional<SerialLine>& line,
                                                 const std::optional<std::string>& chosen,
                                                 const std::vector<SerialPreset>& presets)
{
    if (!line)
        return std::nullopt;
    if (chosen) {
        const auto preset = std::find_if(presets.begin(), presets.end(), [&](const auto& p) { return p.id == *chosen; });
        if (preset != presets.end() && preset->line() == *line)
            return *preset;
    }
    return match(*line, presets);
}

std::string SerialPresets::tabTip(std::string_view port, const SerialLine& line)
{
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!port.empty() && isBlank(port.front()))
        port.remove_prefix(1);
    while (!port.empty() && isBlank(port.back()))
        port.remove_suffix(1);
    return (port.empty() ? std::string("serial port") : std::string(port)) + "  " + line.summary();
}

} // namespace ostrel::core

namespace ostrel::core {

std::string SerialPresets::tabTip(const data::ClientOptions& options)
{
    return tabTip(options.serialPort.value_or(""), SerialLine::from(options));
}

} // namespace ostrel::core

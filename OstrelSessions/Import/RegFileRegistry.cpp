#include "OstrelSessions/Import/Registry.h"

#include "OstrelSessions/Import/ImportText.h"
#include "OstrelSessions/Import/PuttyImporter.h"

#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace ostrel::sessions {

namespace {

std::string utf16ToUtf8(ByteView bytes, bool littleEndian)
{
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto low = littleEndian ? bytes[i] : bytes[i + 1];
        const auto high = littleEndian ? bytes[i + 1] : bytes[i];
        units.push_back(static_cast<char16_t>(low | (high << 8)));
    }
    return platform::Text::toUtf8(units);
}

// Windows-1252's 0x80-0x9F; 0 marks the five bytes the code page leaves undefined.
constexpr std::array<char16_t, 32> Cp1252High = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

std::optional<std::string> fromWindows1252(ByteView bytes)
{
    std::u32string scalars;
    scalars.reserve(bytes.size());
    for (const uint8_t byte : bytes) {
        if (byte >= 0x80 && byte <= 0x9F) {
            const char16_t mapped = Cp1252High[byte - 0x80];
            if (mapped == 0)
                return std::nullopt;
            scalars.push_back(mapped);
        } else {
            scalars.push_back(byte);
        }
    }
    return platform::Unicode::utf8(scalars);
}

std::vector<std::string> logicalLines(std::string_view text)
{
    std::vector<std::string> lines;
    std::string pending;
    for (const auto line : importtext::splitLines(text)) {
        if (line.ends_with('\\') && (!pending.empty() || line.find("=hex") != std::string_view::npos)) {
            pending.append(line.substr(0, line.size() - 1));
            continue;
        }
        pending.append(line);
        lines.push_back(std::move(pending));
        pending.clear();
    }
    if (!pending.empty())
        lines.push_back(std::move(pending));
    return lines;
}

bool isExport(const std::vector<std::string>& lines)
{
    for (const auto& line : lines) {
        if (platform::Text::trimWhitespace(line).empty())
            continue;
        return line.starts_with("Windows Registry Editor") || line.starts_with("REGEDIT");
    }
    return false;
}

// Reads a quoted run starting at `from` (just after its opening quote) up to the closing quote;
// `from` ends just past it. Nothing when the quote never comes.
std::optional<std::u32string> readQuoted(const std::u32string& line, size_t& from)
{
    std::u32string out;
    while (from < line.size()) {
        const char32_t c = line[from];
        if (c == U'\\' && from + 1 < line.size()) {
            out.push_back(line[from + 1]);
            from += 2;
        } else if (c == U'"') {
            ++from;
            return out;
        } else {
            out.push_back(c);
            ++from;
        }
    }
    return std::nullopt;
}

std::optional<int64_t> parseDword(std::string_view hex)
{
    if (hex.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : hex) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + static_cast<uint64_t>(digit);
        if (value > 0xFFFFFFFFu)
            return std::nullopt;
    }
    return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(value)));
}

// The position of the first "\Software\" (ASCII letter case ignored), or npos.
size_t findSoftware(std::string_view text)
{
    constexpr std::string_view needle = "\\software\\";
    for (size_t i = 0; i + needle.size() <= text.size(); ++i)
        if (platform::Text::asciiLowercased(text.substr(i, needle.size())) == needle)
            return i;
    return std::string_view::npos;
}

} // namespace

RegFileRegistry::NotARegFile::NotARegFile()
    : Error("That isn't a registry export file. On the PC, run: reg export HKCU\\"
            + std::string(PuttyImporter::sessionsKey.substr(0, PuttyImporter::sessionsKey.rfind('\\')))
            + " putty.reg")
{
}

std::string RegFileRegistry::decode(ByteView data)
{
    if (data.size() >= 2 && data[0] == 0xFF && data[1] == 0xFE)
        return utf16ToUtf8(data.subspan(2), true);
    if (data.size() >= 2 && data[0] == 0xFE && data[1] == 0xFF)
        return utf16ToUtf8(data.subspan(2), false);
    if (data.size() >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF)
        return platform::Text::repairUtf8(ostrel::toString(data.subspan(3)));
    if (data.size() >= 4 && data[1] == 0 && data[3] == 0)
        return utf16ToUtf8(data, true);
    const std::string text = ostrel::toString(data);
    if (platform::Text::isValidUtf8(text))
        return text;
    if (auto converted = fromWindows1252(data))
        return *converted;
    return platform::Text::repairUtf8(text);
}

RegFileRegistry::RegFileRegistry(ByteView data) : RegFileRegistry(std::string_view(decode(data))) {}

RegFileRegistry::RegFileRegistry(std::string_view text)
{
    const std::vector<std::string> lines = logicalLines(text);
    if (!isExport(lines))
        throw NotARegFile();
    std::optional<std::string> current;
    for (const auto& rawLine : lines) {
        const std::string line = platform::Text::trimWhitespace(rawLine);
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            const std::string_view inner = std::string_view(line).substr(1, line.size() - 2);
            if (inner.starts_with('-')) {
                current.reset();
                continue;
            }
            const size_t software = findSoftware(inner);
            const std::string path(software == std::string_view::npos ? inner : inner.substr(software + 1));
            current = platform::Text::lowercased(path);
            if (m_keys.try_emplace(*current).second)
                m_order.push_back(path);
        } else if (current && line.starts_with('"')) {
            if (auto parsed = parseValueLine(line))
                m_keys[*current].insert_or_assign(platform::Text::lowercased(parsed->first), std::move(parsed->second));
        }
    }
}

std::optional<std::pair<std::string, RegistryValue>> RegFileRegistry::parseValueLine(std::string_view text)
{
    const std::u32string line = platform::Unicode::scalars(text);
    if (line.size() < 2)
        return std::nullopt;
    size_t at = 1;
    const auto name = readQuoted(line, at);
    if (!name || at >= line.size() || line[at] != U'=')
        return std::nullopt;
    ++at;
    if (at < line.size() && line[at] == U'"') {
        ++at;
        const auto value = readQuoted(line, at);
        if (!value)
            return std::nullopt;
        return std::pair{platform::Unicode::utf8(*name), RegistryValue(RegistryText{platform::Unicode::utf8(*value)})};
    }
    const std::string rest = platform::Text::lowercased(
        platform::Text::trimWhitespace(platform::Unicode::utf8(std::u32string_view(line).substr(at))));
    if (!rest.starts_with("dword:"))
        return std::nullopt;
    const auto number = parseDword(std::string_view(rest).substr(6));
    if (!number)
        return std::nullopt;
    return std::pair{platform::Unicode::utf8(*name), RegistryValue(RegistryNumber{*number})};
}

std::vector<std::string> RegFileRegistry::subKeyNames(std::string_view path) const
{
    const std::string prefix = platform::Text::lowercased(path) + "\\";
    const size_t prefixScalars = platform::Unicode::scalars(prefix).size();
    std::vector<std::string> names;
    std::unordered_set<std::string> taken;     // lower-cased
    for (const auto& key : m_order) {
        if (!platform::Text::lowercased(key).starts_with(prefix))
            continue;
        const std::u32string scalars = platform::Unicode::scalars(key);
        if (scalars.size() <= prefixScalars)
            continue;
        const std::string rest = platform::Unicode::utf8(std::u32string_view(scalars).substr(prefixScalars));
        if (rest.find('\\') != std::string::npos)
            continue;
        if (!taken.insert(platform::Text::lowercased(rest)).second)
            continue;
        names.push_back(rest);
    }
    return names;
}

std::optional<RegistryValue> RegFileRegistry::value(std::string_view path, std::string_view name) const
{
    const auto key = m_keys.find(platform::Text::lowercased(path));
    if (key == m_keys.end())
        return std::nullopt;
    const auto found = key->second.find(platform::Text::lowercased(name));
    if (found == key->second.end())
        return std::nullopt;
    return found->second;
}

} // namespace ostrel::sessions

#include "OstrelAppCore/Files/TransferRequest.h"

#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"

#include <algorithm>
#include <filesystem>

extern char** environ;

namespace ostrel::core {

namespace Text = platform::Text;

namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

// The scalar that starts at `offset`, to see whether a longer variable name goes on there.
bool continuesName(const std::string& text, size_t offset)
{
    if (offset >= text.size())
        return false;
    const char c = text[offset];
    if (c == '_')
        return true;
    const auto scalars = platform::Unicode::scalars(std::string_view(text).substr(offset, 4));
    if (scalars.empty())
        return false;
    const auto category = platform::Unicode::category(scalars[0]);
    return platform::Unicode::isLetter(scalars[0]) || category == platform::Unicode::Category::decimalDigit;
}

std::string replaceDollar(const std::string& text, const std::string& name, const std::string& value)
{
    const std::string needle = "$" + name;
    std::string out;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(needle, from);
        if (at == std::string::npos) {
            out.append(text, from, std::string::npos);
            return out;
        }
        out.append(text, from, at - from);
        const size_t after = at + needle.size();
        out += continuesName(text, after) ? needle : value;
        from = after;
    }
}

} // namespace

std::optional<std::string> TransferPaths::localStart(const std::optional<std::string>& typed,
                                                     const Environment& environment, const std::string& home)
{
    if (!typed)
        return std::nullopt;
    std::string text = Text::trimWhitespace(*typed);
    if (text.empty())
        return std::nullopt;
    if (text == "~")
        text = home;
    else if (text.rfind("~/", 0) == 0)
        text = home + text.substr(1);
    Environment ordered = environment;
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        return Text::graphemeCount(a.first) > Text::graphemeCount(b.first);
    });
    for (const auto& [name, value] : ordered) {
        if (name.empty())
            continue;
        text = replaceAll(text, "${" + name + "}", value);
        text = replaceAll(text, "%" + name + "%", value);
        text = replaceDollar(text, name, value);
    }
    if (text.empty() || text.front() != '/')
        return std::nullopt;
    std::error_code error;
    std::filesystem::create_directories(text, error);
    if (error || !std::filesystem::is_directory(text, error))
        return std::nullopt;
    return text;
}

std::optional<std::string> TransferPaths::remoteStart(const std::optional<std::string>& typed, const std::string& home)
{
    if (!typed)
        return std::nullopt;
    const std::string text = Text::trimWhitespace(*typed);
    if (text.empty())
        return std::nullopt;
    if (text == "~" || text.rfind("~/", 0) == 0) {
        std::string stripped = home;
        while (!stripped.empty() && stripped.back() == '/')
            stripped.pop_back();
        if (text == "~")
            return stripped.empty() ? "/" : stripped;
        return stripped + text.substr(1);
    }
    return text;
}

TransferPaths::Environment TransferPaths::processEnvironment()
{
    Environment out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string item = *entry;
        const size_t equals = item.find('=');
        if (equals != std::string::npos)
            out.emplace_back(item.substr(0, equals), item.substr(equals + 1));
    }
    return out;
}

} // namespace ostrel::core

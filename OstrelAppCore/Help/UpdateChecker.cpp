#include "OstrelAppCore/Help/UpdateChecker.h"

#include "OstrelData/JSONValue.h"
#include "OstrelPlatform/Http.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <charconv>

namespace ostrel::core {

using data::JSONObject;
using data::JSONValue;

std::optional<AppVersion> AppVersion::parse(std::string_view text)
{
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    std::vector<int64_t> parts;
    for (;;) {
        const size_t dot = text.find('.');
        const std::string_view piece = text.substr(0, dot);
        if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        int64_t value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (error != std::errc() || end != piece.data() + piece.size())
            return std::nullopt;
        parts.push_back(value);
        if (parts.size() > 4)
            return std::nullopt;
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    if (parts.size() < 2)
        return std::nullopt;
    return AppVersion(std::move(parts));
}

std::string AppVersion::description() const
{
    std::string text;
    for (size_t i = 0; i < m_parts.size(); ++i)
        text += (i ? "." : "") + std::to_string(m_parts[i]);
    return text;
}

std::string AppVersion::shortText() const
{
    std::vector<int64_t> first(m_parts.begin(), m_parts.begin() + static_cast<long>(std::min<size_t>(3, m_parts.size())));
    return AppVersion(std::move(first)).description();
}

std::weak_ordering AppVersion::operator<=>(const AppVersion& other) const
{
    for (size_t i = 0; i < 4; ++i) {
        const int64_t a = i < m_parts.size() ? m_parts[i] : -1;
        const int64_t b = i < other.m_parts.size() ? other.m_parts[i] : -1;
        if (a != b)
            return a < b ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    return std::weak_ordering::equivalent;
}

namespace {

// "https://", then a host of its own: the URL parser reads "https:///dl" as the host "dl".
bool isHttpsAddress(const std::string& url)
{
    constexpr std::string_view Scheme = "https://";
    if (url.size() <= Scheme.size() || platform::Text::asciiLowercased(url.substr(0, Scheme.size())) != Scheme)
        return false;
    const std::string_view rest = std::string_view(url).substr(Scheme.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.empty() || authority.front() == ':')
        return false;
    return platform::Http::isValidUrl(url);
}

const JSONObject* releaseEntry(const JSONObject& top, std::string_view platform)
{
    std::vector<std::string_view> keys{platform};
    if (platform == "mac")
        keys.push_back("macos");
    for (const auto key : keys) {
        if (const JSONValue* value = top.find(key); value && value->objectValue())
            return value->objectValue();
    }
    return &top;
}

} // namespace

std::string UpdateChecker::defaultManifestURL(std::string_view site)
{
    return "https://" + std::string(site) + "/releases/latest.json";
}

std::optional<UpdateInfo> UpdateChecker::parse(ByteView manifest, const AppVersion& current, std::string_view platform)
{
    if (manifest.size() > ManifestLimit)
        return std::nullopt;
    JSONValue root;
    try {
        root = JSONValue::parse(manifest);
    } catch (const JSONValue::ParseError&) {
        return std::nullopt;
    }
    const JSONObject* top = root.objectValue();
    if (!top)
        return std::nullopt;
    const JSONObject* entry = releaseEntry(*top, platform);
    const JSONValue* versionValue = entry->find("version");
    const auto versionText = versionValue ? versionValue->stringValue() : std::nullopt;
    const auto version = versionText ? AppVersion::parse(*versionText) : std::nullopt;
    if (!version || !(current < *version))
        return std::nullopt;
    const JSONValue* urlValue = entry->find("url");
    const auto url = urlValue ? urlValue->stringValue() : std::nullopt;
    if (!url || !isHttpsAddress(*url))
        return std::nullopt;

    UpdateInfo info{*version, *url, {}, std::nullopt};
    if (const JSONValue* notes = entry->find("notes"))
        info.notes = platform::Text::prefixGraphemes(notes->stringValue().value_or(""), 300);
    const JSONValue* released = entry->find("released");
    if (!released)
        released = top->find("released");
    if (const auto text = released ? released->stringValue() : std::nullopt)
        info.released = data::Timestamp::parse(*text);
    return info;
}

std::optional<UpdateInfo> UpdateChecker::check(const AppVersion& current, const std::string& url, platform::Http* http)
{
    if (!isHttpsAddress(url))
        return std::nullopt;
    std::optional<platform::Http> fresh;
    if (!http) {
        platform::Http::Options options;
        options.timeout = std::chrono::seconds(6);
        options.connectTimeout = std::chrono::seconds(6);
        http = &fresh.emplace(options);
    }
    try {
        // The answer is read only up to the limit: a server that sends more gets no further.
        Bytes body;
        bool tooLong = false;
        const auto response = http->stream(
            {.method = "GET", .url = url, .timeout = std::chrono::seconds(6)}, {},
            [&](ByteView piece) {
                if (body.size() + piece.size() > ManifestLimit) {
                    tooLong = true;
                    return false;
                }
                body.insert(body.end(), piece.begin(), piece.end());
                return true;
            });
        if (tooLong || response.status < 200 || response.status > 299)
            return std::nullopt;
        return parse(body, current, "linux");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace ostrel::core

#include "OstrelData/SupabaseConfig.h"

#include "OstrelData/JSONValue.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Text.h"

namespace ostrel::data {

namespace {

bool isLoopbackHost(std::string_view host)
{
    if (host == "localhost" || host == "[::1]")
        return true;
    // 127.0.0.0/8 in dotted decimal: four parts of digits, the first 127.
    if (!host.starts_with("127."))
        return false;
    int parts = 2, digits = 0;   // "127" and the part being read
    for (char c : host.substr(4)) {
        if (c == '.') {
            if (digits == 0)
                return false;
            ++parts;
            digits = 0;
        } else if (c >= '0' && c <= '9' && digits < 3) {
            ++digits;
        } else {
            return false;
        }
    }
    return parts == 4 && digits > 0;
}

} // namespace

SupabaseConfig::SupabaseConfig(std::string url, std::string publishableKey)
    : url(std::move(url)), publishableKey(std::move(publishableKey))
{
    if (!this->url.empty() && this->url.back() == '/')
        this->url.pop_back();
}

bool SupabaseConfig::isHostName(std::string_view text)
{
    if (text.empty() || text.size() > 253)
        return false;
    size_t label = 0;
    char previous = '.';
    for (char c : text) {
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (c == '.') {
            if (label == 0 || previous == '-')
                return false;
            label = 0;
        } else if (letterOrDigit || (c == '-' && label > 0)) {
            if (++label > 63)
                return false;
        } else {
            return false;
        }
        previous = c;
    }
    return label > 0 && previous != '-';
}

bool SupabaseConfig::isAllowedAddress(std::string_view url)
{
    const std::string lower = platform::Text::asciiLowercased(url);
    if (lower.starts_with("https://"))
        return true;
    if (!lower.starts_with("http://"))
        return false;
    std::string_view rest = std::string_view(lower).substr(7);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
    std::string_view host = rest;
    if (rest.starts_with("[")) {
        host = rest.substr(0, rest.find(']') + 1);
    } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
    }
    return isLoopbackHost(host);
}

SupabaseConfig SupabaseConfig::load(const std::filesystem::path& path)
{
    std::optional<std::string> text;
    try {
        text = platform::Files::readOwnText(path, MaxFileBytes);
    } catch (const platform::OutsideFileError& error) {
        using Problem = platform::OutsideProblem;
        switch (error.problem()) {
        case Problem::NotOwn:
            throw platform::FileError("It belongs to another account, which could send your sign-in to a backend of its "
                                      "own, so Ostrel didn't read it.");
        case Problem::OpenToOthers:
            throw platform::FileError("Other accounts can change it or its folder, and so send your sign-in to a backend "
                                      "of their own, so Ostrel didn't read it (chmod go-w on both mends that).");
        case Problem::NotRegular:
            throw platform::FileError("It isn't a regular file.");
        case Problem::TooLarge:
            throw platform::FileError("It is larger than 64 KiB, far more than an address and a key need.");
        case Problem::Unreadable:
            throw;
        }
        throw;
    }
    if (!text)
        throw platform::FileError("The file " + path.filename().string() + " does not exist.");
    const JSONValue value = JSONValue::parse(std::string_view(*text));
    const JSONObject& object = value.row();
    const JSONValue* urlMember = object.find("url");
    const JSONValue* keyMember = object.find("publishableKey");
    auto address = urlMember ? urlMember->stringValue() : std::nullopt;
    auto key = keyMember ? keyMember->stringValue() : std::nullopt;
    if (!address || !key)
        throw JSONValue::ParseError("supabase.json needs url and publishableKey.");
    while (!address->empty() && address->back() == '/')
        address->pop_back();
    if (!address->empty() && !isAllowedAddress(*address))
        throw JSONValue::ParseError("supabase.json needs an https address.");
    SupabaseConfig config(std::move(*address), std::move(*key));
    if (const JSONValue* siteMember = object.find("site")) {
        const auto host = siteMember->stringValue();
        if (!host || !isHostName(*host))
            throw JSONValue::ParseError("supabase.json needs a host name such as example.com as its site.");
        config.site = platform::Text::asciiLowercased(*host);
    }
    return config;
}

} // namespace ostrel::data

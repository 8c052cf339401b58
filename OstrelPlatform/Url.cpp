#include "OstrelPlatform/Url.h"

#include "OstrelPlatform/Text.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

namespace ostrel::platform {

namespace {

struct UrlHandle {
    CURLU* handle = curl_url();
    ~UrlHandle() { curl_url_cleanup(handle); }
};

std::optional<std::string> part(CURLU* handle, CURLUPart which)
{
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || !value)
        return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

// The parts of the URL now in `handle`. CURLU_NON_SUPPORT_SCHEME keeps any scheme, so a check
// sees the URL as written instead of a refusal it would misread.
std::optional<Url> read(CURLU* handle)
{
    auto text = part(handle, CURLUPART_URL);
    auto scheme = part(handle, CURLUPART_SCHEME);
    if (!text || !scheme)
        return std::nullopt;
    Url url{.text = *text, .scheme = Text::asciiLowercased(*scheme), .host = part(handle, CURLUPART_HOST).value_or("")};
    if (auto port = part(handle, CURLUPART_PORT)) {
        uint16_t number = 0;
        if (std::from_chars(port->data(), port->data() + port->size(), number).ec == std::errc())
            url.port = number;
    }
    return url;
}

constexpr unsigned Flags = CURLU_NON_SUPPORT_SCHEME;

} // namespace

std::optional<Url> Url::parse(std::string_view text)
{
    if (text.empty() || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    UrlHandle url;
    if (!url.handle || curl_url_set(url.handle, CURLUPART_URL, std::string(text).c_str(), Flags) != CURLUE_OK)
        return std::nullopt;
    return read(url.handle);
}

std::optional<Url> Url::resolve(std::string_view reference) const
{
    if (reference.find('\0') != std::string_view::npos)
        return std::nullopt;
    UrlHandle url;
    if (!url.handle || curl_url_set(url.handle, CURLUPART_URL, text.c_str(), Flags) != CURLUE_OK)
        return std::nullopt;
    // Setting a relative URL on a handle that holds one resolves it against that one.
    if (curl_url_set(url.handle, CURLUPART_URL, std::string(reference).c_str(), Flags) != CURLUE_OK)
        return std::nullopt;
    return read(url.handle);
}

} // namespace ostrel::platform

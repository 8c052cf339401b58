#include "OstrelData/Base64Url.h"

#include "OstrelPlatform/Crypto.h"

namespace ostrel::data::Base64Url {

std::string encode(ByteView bytes)
{
    std::string text = platform::Crypto::base64(bytes);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '=')
            continue;
        out += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return out;
}

std::optional<Bytes> decode(std::string_view text)
{
    std::string standard;
    standard.reserve(text.size() + 3);
    for (char c : text)
        standard += c == '-' ? '+' : c == '_' ? '/' : c;
    while (standard.size() % 4 != 0)
        standard += '=';
    return platform::Crypto::fromBase64(standard);
}

} // namespace ostrel::data::Base64Url

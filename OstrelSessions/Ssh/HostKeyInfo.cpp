#include "OstrelSessions/Ssh/HostKeyInfo.h"

#include "OstrelPlatform/Crypto.h"

namespace ostrel::sessions::HostKeyFingerprint {

std::string sha256(ByteView blob)
{
    std::string text = platform::Crypto::base64(platform::Crypto::sha256(blob));
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

std::string sha256Display(ByteView blob)
{
    return "SHA256:" + sha256(blob);
}

std::string md5(ByteView blob)
{
    const std::string hex = platform::Crypto::hexLower(platform::Crypto::md5(blob));
    std::string text;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (i > 0)
            text += ':';
        text.append(hex, i, 2);
    }
    return text;
}

} // namespace ostrel::sessions::HostKeyFingerprint

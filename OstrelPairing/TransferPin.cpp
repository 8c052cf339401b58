#include "OstrelPairing/TransferPin.h"

#include "OstrelPlatform/Unicode.h"

#include <cstdlib>

namespace ostrel::pairing::TransferPin {

namespace {

// Unicode's White_Space property: the space separators, tab and the line breaks.
bool isWhitespaceOrNewline(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

} // namespace

std::string fromBytes(ByteView bytes)
{
    std::string pin;
    pin.reserve(bytes.size());
    for (uint8_t byte : bytes)
        pin += alphabet[byte & 0x1F];
    return pin;
}

std::string generate(const std::function<Bytes(size_t)>& randomBytes)
{
    const Bytes bytes = randomBytes(length);
    if (bytes.size() != length)
        std::abort();   // a random source that ignores the count is a programming error
    return fromBytes(bytes);
}

std::string format(std::string_view pin)
{
    if (pin.size() != length)
        return std::string(pin);
    return std::string(pin.substr(0, 4)) + " " + std::string(pin.substr(4));
}

std::optional<std::string> normalize(const std::optional<std::string>& typed)
{
    if (!typed)
        return std::nullopt;
    std::string pin;
    for (char32_t c : platform::Unicode::scalars(*typed)) {
        if (c == U'-' || isWhitespaceOrNewline(c))
            continue;
        if (c >= U'a' && c <= U'z')
            c -= U'a' - U'A';
        if (c > 0x7F || alphabet.find(static_cast<char>(c)) == std::string_view::npos)
            return std::nullopt;   // upper-casing anything outside ASCII never gives an alphabet letter
        pin += static_cast<char>(c);
        if (pin.size() > length)
            return std::nullopt;
    }
    if (pin.size() != length)
        return std::nullopt;
    return pin;
}

} // namespace ostrel::pairing::TransferPin

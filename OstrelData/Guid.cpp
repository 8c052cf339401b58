#include "OstrelData/Guid.h"

#include "OstrelData/TrimBlanks.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <cstring>

namespace ostrel::data {

namespace {

constexpr char HexDigits[] = "0123456789abcdef";

bool isHyphenPosition(size_t i)
{
    return i == 8 || i == 13 || i == 18 || i == 23;
}

std::optional<Uuid> parseCanonical(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    Uuid bytes{};
    size_t nibble = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-')
                return std::nullopt;
            continue;
        }
        const int value = platform::Text::hexDigitValue(text[i]);
        if (value < 0)
            return std::nullopt;
        bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] | (nibble % 2 ? value : value << 4));
        ++nibble;
    }
    return bytes;
}

} // namespace

Guid Guid::random()
{
    const Bytes random = platform::Crypto::randomBytes(16);
    Uuid bytes{};
    std::copy(random.begin(), random.end(), bytes.begin());
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);   // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);   // RFC 9562 variant
    return Guid(bytes);
}

std::optional<Guid> Guid::parse(std::string_view text)
{
    std::string storage;
    std::string_view rest = detail::trimBlanks(text, storage);
    if (rest.size() >= 2
        && ((rest.front() == '{' && rest.back() == '}') || (rest.front() == '(' && rest.back() == ')')))
        rest = rest.substr(1, rest.size() - 2);

    char dashed[36];
    if (rest.size() == 32) {
        bool allHex = true;
        for (char c : rest)
            allHex = allHex && platform::Text::hexDigitValue(c) >= 0;
        if (allHex) {
            size_t from = 0;
            for (size_t i = 0; i < sizeof dashed; ++i)
                dashed[i] = isHyphenPosition(i) ? '-' : rest[from++];
            rest = std::string_view(dashed, sizeof dashed);
        }
    }
    if (auto bytes = parseCanonical(rest))
        return Guid(*bytes);
    return std::nullopt;
}

std::string Guid::description() const
{
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < m_uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(HexDigits[m_uuid[i] >> 4]);
        text.push_back(HexDigits[m_uuid[i] & 0x0F]);
    }
    return text;
}

std::string Guid::compact() const
{
    std::string text;
    text.reserve(32);
    for (uint8_t byte : m_uuid) {
        text.push_back(HexDigits[byte >> 4]);
        text.push_back(HexDigits[byte & 0x0F]);
    }
    return text;
}

} // namespace ostrel::data

size_t std::hash<ostrel::data::Guid>::operator()(const ostrel::data::Guid& guid) const noexcept
{
    uint64_t high;
    uint64_t low;
    std::memcpy(&high, guid.uuid().data(), 8);
    std::memcpy(&low, guid.uuid().data() + 8, 8);
    return std::hash<uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15ULL));
}

#include "OstrelAI/Vertex/RsaKey.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"

#include <string>
#include <vector>

namespace ostrel::ai {

namespace RsaKey {

namespace {

// The length of the line break at `at`, or 0: LF, VT, FF, CR, CR LF, NEL, LS and PS.
size_t lineBreakAt(std::string_view text, size_t at)
{
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '\r')
        return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f')
        return 1;
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("\xC2\x85"))
        return 2;
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9"))
        return 3;
    return 0;
}

std::vector<std::string> linesOf(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    const auto keep = [&](size_t end) {
        std::string line = platform::Text::trimWhitespace(text.substr(start, end - start));
        if (!line.empty())
            lines.push_back(std::move(line));
    };
    for (size_t at = 0; at < text.size();) {
        if (const size_t length = lineBreakAt(text, at)) {
            keep(at);
            at += length;
            start = at;
        } else {
            ++at;
        }
    }
    keep(text.size());
    return lines;
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// Standard Base64 with its padding, and nothing else.
std::optional<Bytes> strictBase64(std::string_view text)
{
    if (text.empty() || text.size() % 4 != 0)
        return std::nullopt;
    const size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        const char c = text[i];
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!alphabet)
            return std::nullopt;
    }
    return platform::Crypto::fromBase64(text);
}

} // namespace

std::optional<Element> element(ByteView bytes, size_t position)
{
    if (position >= bytes.size() || bytes.size() - position < 2)
        return std::nullopt;
    const uint8_t tag = bytes[position];
    const uint8_t first = bytes[position + 1];
    size_t start = position + 2;
    size_t length = first;
    if (first >= 0x80) {
        const size_t count = first & 0x7F;
        if (count < 1 || count > 4 || bytes.size() - start < count)
            return std::nullopt;
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = length << 8 | bytes[start + i];
        start += count;
    }
    if (length > bytes.size() - start)
        return std::nullopt;
    return Element{tag, start, start + length};
}

std::optional<Bytes> pkcs1FromPkcs8(ByteView der)
{
    const auto outer = element(der, 0);
    if (!outer || outer->tag != 0x30)
        return std::nullopt;
    const auto version = element(der, outer->start);
    if (!version || version->tag != 0x02)
        return std::nullopt;
    const auto algorithm = element(der, version->end);
    if (!algorithm || algorithm->tag != 0x30)
        return std::nullopt;
    const auto key = element(der, algorithm->end);
    if (!key || key->tag != 0x04)
        return std::nullopt;
    return Bytes(der.begin() + static_cast<ptrdiff_t>(key->start), der.begin() + static_cast<ptrdiff_t>(key->end));
}

std::optional<platform::RsaPrivateKey> privateKey(std::string_view pem)
{
    const std::vector<std::string> lines = linesOf(pem);
    size_t begin = lines.size();
    for (size_t i = 0; i < lines.size() && begin == lines.size(); ++i)
        if (lines[i].starts_with("-----BEGIN") && contains(lines[i], "PRIVATE KEY"))
            begin = i;
    if (begin == lines.size())
        return std::nullopt;
    // The first end marker of the whole text must close this block.
    size_t end = lines.size();
    for (size_t i = 0; i < lines.size() && end == lines.size(); ++i)
        if (lines[i].starts_with("-----END"))
            end = i;
    if (end == lines.size() || end <= begin)
        return std::nullopt;
    std::string body;
    for (size_t i = begin + 1; i < end; ++i)
        body += lines[i];
    auto der = strictBase64(body);
    if (!der)
        return std::nullopt;
    if (!contains(lines[begin], "RSA PRIVATE KEY")) {
        der = pkcs1FromPkcs8(*der);
        if (!der)
            return std::nullopt;
    }
    return platform::RsaPrivateKey::fromPkcs1(*der);
}

} // namespace RsaKey

} // namespace ostrel::ai

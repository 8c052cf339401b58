#include "OstrelSessions/Import/KnownHostsParser.h"

#include "OstrelSessions/Import/ImportText.h"
#include "OstrelSessions/Import/ImportedClient.h"
#include "OstrelSessions/Ssh/HostKeyInfo.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Text.h"

namespace ostrel::sessions {

namespace {

std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return pieces;
        start = at + 1;
    }
}

} // namespace

std::string KnownHostEntry::fingerprintSha256() const
{
    return HostKeyFingerprint::sha256(keyBytes);
}

bool KnownHostEntry::matches(std::string_view host, int64_t port) const
{
    const std::string name = KnownHostsParser::lookupName(host, port);
    if (hashSalt) {
        if (!hashValue)
            return false;
        const Bytes mac = platform::Crypto::hmacSha1(*hashSalt, asBytes(name));
        return mac.size() == hashValue->size() && platform::Crypto::constantTimeEqual(mac, *hashValue);
    }
    bool matched = false;
    for (const auto& pattern : hostPatterns) {
        if (!pattern.empty() && pattern.front() == '!') {
            if (Glob::isMatch(std::string_view(pattern).substr(1), name))
                return false;
        } else if (Glob::isMatch(pattern, name)) {
            matched = true;
        }
    }
    return matched;
}

std::string KnownHostsParser::defaultPath()
{
    return platform::Paths::home().string() + "/.ssh/known_hosts";
}

std::string KnownHostsParser::lookupName(std::string_view host, int64_t port)
{
    if (port == 22)
        return std::string(host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::optional<KnownHostEntry> KnownHostsParser::parseLine(std::string_view line)
{
    const std::string trimmed = platform::Text::trimWhitespaceAndNewlines(line);
    if (trimmed.empty() || trimmed.front() == '#')
        return std::nullopt;
    const std::vector<std::string> fields = importtext::splitFields(trimmed);
    KnownHostEntry entry;
    size_t first = 0;
    if (!fields.empty() && fields.front().front() == '@') {
        entry.marker = fields.front();
        first = 1;
    }
    if (fields.size() < first + 3)
        return std::nullopt;
    const std::string& hostField = fields[first];
    auto key = platform::Crypto::fromBase64Strict(fields[first + 2]);
    if (!key)
        return std::nullopt;
    entry.keyType = fields[first + 1];
    entry.keyBytes = std::move(*key);
    if (fields.size() > first + 3) {
        std::string comment;
        for (size_t i = first + 3; i < fields.size(); ++i)
            comment += (comment.empty() ? "" : " ") + fields[i];
        entry.comment = std::move(comment);
    }
    if (hostField.starts_with("|1|")) {
        const auto pieces = splitKeepingEmpty(hostField, '|');
        if (pieces.size() != 4)
            return std::nullopt;
        entry.hashSalt = platform::Crypto::fromBase64Strict(pieces[2]);
        entry.hashValue = platform::Crypto::fromBase64Strict(pieces[3]);
        if (!entry.hashSalt || !entry.hashValue)
            return std::nullopt;
    } else {
        for (const auto piece : splitKeepingEmpty(hostField, ','))
            if (!piece.empty())
                entry.hostPatterns.emplace_back(piece);
    }
    return entry;
}

std::vector<KnownHostEntry> KnownHostsParser::parse(std::string_view text, const platform::CancelToken& cancel)
{
    std::vector<KnownHostEntry> entries;
    size_t lines = 0;
    for (const auto line : importtext::splitLines(text)) {
        if (++lines % 1024 == 0)
            cancel.throwIfCancelled();
        if (auto entry = parseLine(line))
            entries.push_back(std::move(*entry));
    }
    return entries;
}

std::string KnownHostsParser::formatLine(std::string_view host, int64_t port, std::string_view keyType, ByteView keyBytes)
{
    return lookupName(host, port) + " " + std::string(keyType) + " " + platform::Crypto::base64(keyBytes);
}

} // namespace ostrel::sessions

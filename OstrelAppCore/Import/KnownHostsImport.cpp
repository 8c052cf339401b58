#include "OstrelAppCore/Import/KnownHostsImport.h"

#include "OstrelAppCore/Import/ClientImport.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelSessions/Import/ImportFiles.h"
#include "OstrelSessions/Ssh/HostKeyInfo.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <thread>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace ostrel::core {

namespace {

// "[host]:port" with a port from 1 to 65535 and a host that is not empty.
std::optional<std::pair<std::string, int64_t>> bracketed(const std::string& pattern)
{
    const size_t close = pattern.find(']');
    const std::string host = pattern.substr(1, close - 1);
    std::string_view rest = std::string_view(pattern).substr(close + 1);
    if (host.empty() || !rest.starts_with(':'))
        return std::nullopt;
    rest.remove_prefix(1);
    const bool negative = rest.starts_with('-');
    if (negative || rest.starts_with('+'))
        rest.remove_prefix(1);
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    int64_t port = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    if (error != std::errc() || negative || port < 1 || port > 65535)
        return std::nullopt;
    return std::pair{host, port};
}

// For each entry, the saved hosts its hashed name matches, in the saved hosts' order. Every
// entry has its own salt, so this is entries times hosts HMACs: each entry absorbs its salt
// once, and the entries are shared out over a few threads (the import reads on a queue of its
// own, so the window stays live meanwhile).
std::vector<std::vector<size_t>> matchHashed(const std::vector<sessions::KnownHostEntry>& entries,
                                             const std::vector<std::pair<std::string, int64_t>>& savedHosts,
                                             const platform::CancelToken& cancel)
{
    std::vector<std::vector<size_t>> matches(entries.size());
    if (savedHosts.empty())
        return matches;
    std::vector<std::string> names;
    names.reserve(savedHosts.size());
    for (const auto& [host, port] : savedHosts)
        names.push_back(sessions::KnownHostsParser::lookupName(host, port));
    const auto work = [&](size_t begin, size_t end) {
        std::array<uint8_t, 20> mac{};
        for (size_t index = begin; index < end && !cancel.isCancelled(); ++index) {
            const auto& entry = entries[index];
            if (entry.marker || !entry.hashSalt || !entry.hashValue || entry.hashValue->size() != mac.size())
                continue;
            const platform::Crypto::HmacSha1Key key(*entry.hashSalt);
            for (size_t host = 0; host < names.size(); ++host) {
                key.mac(asBytes(names[host]), mac);
                if (platform::Crypto::constantTimeEqual(mac, *entry.hashValue))
                    matches[index].push_back(host);
            }
        }
    };
    const size_t units = entries.size() * names.size();
    const size_t threads = units < 200000 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
    std::vector<std::thread> pool;
    const size_t chunk = (entries.size() + threads - 1) / threads;
    for (size_t t = 1; t < threads; ++t)
        pool.emplace_back(work, std::min(entries.size(), t * chunk), std::min(entries.size(), (t + 1) * chunk));
    work(0, std::min(entries.size(), chunk));
    for (auto& thread : pool)
        thread.join();
    cancel.throwIfCancelled();
    return matches;
}

} // namespace

std::string KnownHostCandidate::id() const
{
    return host + "|" + std::to_string(port) + "|" + keyType;
}

std::string KnownHostCandidate::address() const
{
    return port == 22 ? host : host + ":" + std::to_string(port);
}

std::vector<sessions::KnownHostEntry> KnownHostsImport::read(const std::string& path, const platform::CancelToken& cancel)
{
    const auto text = sessions::readRegularFile(path, ClientImport::MaxImportFileBytes);
    if (!text)
        return {};
    cancel.throwIfCancelled();
    return sessions::KnownHostsParser::parse(platform::Text::repairUtf8(*text), cancel);
}

HostKeyCheckFunction KnownHostsImport::checkAgainst(std::vector<data::KnownHostRow> trusted)
{
    // KnownHosts::sameHost is equality of the lower-cased names, so a host's rows are exactly
    // those under its lower-cased name; each group keeps the vault's order, which check reads.
    auto byHost = std::make_shared<std::unordered_map<std::string, std::vector<data::KnownHostRow>>>();
    for (auto& row : trusted)
        (*byHost)[platform::Text::lowercased(row.host) + "|" + std::to_string(row.port)].push_back(std::move(row));
    return [byHost](const std::string& host, int64_t port, const std::string& type, const std::string& fingerprint) {
        const auto found = byHost->find(platform::Text::lowercased(host) + "|" + std::to_string(port));
        if (found == byHost->end())
            return HostKeyCheck{};
        return KnownHosts::check(found->second, host, port, type, fingerprint);
    };
}

std::string KnownHostsImport::keyType(ByteView keyBytes, const std::string& fallback)
{
    if (keyBytes.size() <= 4)
        return fallback;
    const uint32_t length = (uint32_t(keyBytes[0]) << 24) | (uint32_t(keyBytes[1]) << 16) | (uint32_t(keyBytes[2]) << 8)
        | uint32_t(keyBytes[3]);
    if (length == 0 || keyBytes.size() - 4 < length)
        return fallback;
    const std::string name = toString(keyBytes.subspan(4, length));
    return platform::Text::isValidUtf8(name) ? name : fallback;
}

std::vector<KnownHostCandidate> KnownHostsImport::candidates(const std::vector<sessions::KnownHostEntry>& entries,
                                                             const std::vector<std::pair<std::string, int64_t>>& savedHosts,
                                                             const HostKeyCheckFunction& check,
                                                             const platform::CancelToken& cancel)
{
    std::vector<KnownHostCandidate> result;
    std::unordered_set<std::string> seen;
    const auto emit = [&](const std::string& host, int64_t port, const sessions::KnownHostEntry& entry) {
        const std::string type = keyType(entry.keyBytes, entry.keyType);
        if (!seen.insert(platform::Text::lowercased(host) + "|" + std::to_string(port) + "|" + type).second)
            return;
        const std::string fingerprint = sessions::HostKeyFingerprint::sha256(entry.keyBytes);
        const HostKeyCheck verdict = check(host, port, type, fingerprint);
        KnownHostCandidate::State state = KnownHostCandidate::New{};
        if (verdict.verdict == HostKeyVerdict::Trusted)
            state = KnownHostCandidate::Trusted{};
        else if (verdict.verdict == HostKeyVerdict::Changed)
            state = KnownHostCandidate::Differs{verdict.previous.value_or(""), verdict.previousType.value_or("")};
        result.push_back({host, port, type, fingerprint, std::move(state)});
    };
    const auto hashedMatches = matchHashed(entries, savedHosts, cancel);
    for (size_t index = 0; index < entries.size(); ++index) {
        if (index % 1024 == 0)
            cancel.throwIfCancelled();
        const auto& entry = entries[index];
        if (entry.marker)
            continue;
        if (entry.isHashed()) {
            for (const size_t host : hashedMatches[index])
                emit(savedHosts[host].first, savedHosts[host].second, entry);
            continue;
        }
        for (const auto& pattern : entry.hostPatterns) {
            if (pattern.empty() || pattern.front() == '!' || pattern.find_first_of("*?") != std::string::npos)
                continue;
            if (pattern.front() == '[' && pattern.find(']') != std::string::npos) {
                if (const auto hostPort = bracketed(pattern))
                    emit(hostPort->first, hostPort->second, entry);
                continue;
            }
            emit(pattern, 22, entry);
        }
    }
    return result;
}

std::optional<std::vector<HostKeyToTrust>> KnownHostsImport::toTrust(const std::vector<KnownHostCandidate>& candidates,
                                                                     const std::function<bool(size_t, size_t)>& carryOn)
{
    std::vector<HostKeyToTrust> keys;
    keys.reserve(candidates.size());
    for (size_t index = 0; index < candidates.size(); ++index) {
        if (carryOn && !carryOn(index, candidates.size()))
            return std::nullopt;
        const auto& candidate = candidates[index];
        if (!candidate.isTrusted())
            keys.push_back({candidate.host, candidate.port, candidate.keyType, candidate.fingerprint});
    }
    return keys;
}

int64_t KnownHostsImport::run(const std::vector<KnownHostCandidate>& candidates, Workspace& workspace)
{
    const auto keys = toTrust(candidates);
    try {
        workspace.trustHostKeys(*keys);
        return static_cast<int64_t>(keys->size());
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace ostrel::core

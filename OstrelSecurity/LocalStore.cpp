#include "OstrelSecurity/LocalStore.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelSecurity/Wipe.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <system_error>
#include <unistd.h>

namespace ostrel::security {

namespace fs = std::filesystem;

RememberedSession::~RememberedSession()
{
    wipe(refreshToken);
    wipe(vaultKeyB64);
}

namespace {

// The remembered sign-in is one flat JSON object of strings. This module sits below the data
// model's JSON, so it reads and writes that one shape itself; members it does not know, of any
// JSON type, are skipped.
class FlatJsonReader {
public:
    explicit FlatJsonReader(std::string_view text) : m_text(text) {}

    // The object's string members; nothing unless the whole text is one JSON object.
    std::optional<std::map<std::string, std::optional<std::string>>> object()
    {
        std::map<std::string, std::optional<std::string>> members;
        skipSpace();
        if (!take('{'))
            return std::nullopt;
        skipSpace();
        if (!take('}')) {
            for (;;) {
                skipSpace();
                std::optional<std::string> name = string();
                skipSpace();
                if (!name || !take(':'))
                    return std::nullopt;
                skipSpace();
                if (peek() == '"') {
                    std::optional<std::string> value = string();
                    if (!value)
                        return std::nullopt;
                    members[*name] = std::move(value);
                } else {
                    if (!skipValue(0))
                        return std::nullopt;
                    members[*name] = std::nullopt;   // present, not a string
                }
                skipSpace();
                if (take('}'))
                    break;
                if (!take(','))
                    return std::nullopt;
            }
        }
        skipSpace();
        if (m_at != m_text.size())
            return std::nullopt;
        return members;
    }

private:
    char peek() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }
    bool take(char c)
    {
        if (peek() != c || m_at >= m_text.size())
            return false;
        ++m_at;
        return true;
    }
    void skipSpace()
    {
        while (m_at < m_text.size()
               && (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r'))
            ++m_at;
    }

    static void appendUtf8(std::string& out, uint32_t c)
    {
        out += platform::Unicode::utf8(std::u32string(1, static_cast<char32_t>(c)));
    }

    std::optional<uint32_t> hex4()
    {
        if (m_at + 4 > m_text.size())
            return std::nullopt;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_at++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return v;
    }

    std::optional<std::string> string()
    {
        if (!take('"'))
            return std::nullopt;
        std::string out;
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            if (c == '"')
                return out;
            if (static_cast<unsigned char>(c) < 0x20)
                return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_at >= m_text.size())
                return std::nullopt;
            switch (m_text[m_at++]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::optional<uint32_t> unit = hex4();
                if (!unit)
                    return std::nullopt;
                uint32_t c32 = *unit;
                if (c32 >= 0xd800 && c32 <= 0xdbff && m_text.substr(m_at, 2) == "\\u") {
                    const size_t back = m_at;
                    m_at += 2;
                    const std::optional<uint32_t> low = hex4();
                    if (low && *low >= 0xdc00 && *low <= 0xdfff)
                        c32 = 0x10000 + ((c32 - 0xd800) << 10) + (*low - 0xdc00);
                    else
                        m_at = back;
                }
                appendUtf8(out, c32 >= 0xd800 && c32 <= 0xdfff ? 0xfffd : c32);
                break;
            }
            default: return std::nullopt;
            }
        }
        return std::nullopt;
    }

    bool skipValue(int depth)
    {
        if (depth > 64)
            return false;
        skipSpace();
        const char c = peek();
        if (c == '"')
            return string().has_value();
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++m_at;
            skipSpace();
            if (take(close))
                return true;
            for (;;) {
                skipSpace();
                if (c == '{') {
                    if (!string() || (skipSpace(), !take(':')))
                        return false;
                }
                if (!skipValue(depth + 1))
                    return false;
                skipSpace();
                if (take(close))
                    return true;
                if (!take(','))
                    return false;
            }
        }
        for (std::string_view word : {"true", "false", "null"}) {
            if (m_text.substr(m_at, word.size()) == word) {
                m_at += word.size();
                return true;
            }
        }
        // A number: -? int frac? exp?
        const size_t start = m_at;
        take('-');
        if (peek() == '0') {
            ++m_at;
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9')
                ++m_at;
        } else {
            return false;
        }
        if (take('.')) {
            if (!(peek() >= '0' && peek() <= '9'))
                return false;
            while (peek() >= '0' && peek() <= '9')
                ++m_at;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_at;
            if (peek() == '+' || peek() == '-')
                ++m_at;
            if (!(peek() >= '0' && peek() <= '9'))
                return false;
            while (peek() >= '0' && peek() <= '9')
                ++m_at;
        }
        return m_at > start;
    }

    std::string_view m_text;
    size_t m_at = 0;
};

void appendJsonString(std::string& out, std::string_view text)
{
    out += '"';
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                static constexpr char digits[] = "0123456789abcdef";
                out += "\\u00";
                out += digits[(c >> 4) & 0xf];
                out += digits[c & 0xf];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

std::string sessionJson(const RememberedSession& s, bool withVaultKey)
{
    std::string out = "{";
    const std::pair<const char*, const std::string*> members[] = {
        {"Email", &s.email}, {"UserId", &s.userId}, {"RefreshToken", &s.refreshToken}};
    for (const auto& [name, value] : members) {
        appendJsonString(out, name);
        out += ':';
        appendJsonString(out, *value);
        out += ',';
    }
    appendJsonString(out, "VaultKeyB64");
    out += ':';
    appendJsonString(out, withVaultKey ? s.vaultKeyB64 : std::string());
    out += '}';
    return out;
}

bool isUsableBlobName(std::string_view name)
{
    if (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos)
        return false;
    for (char32_t c : platform::Unicode::scalars(name))
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
            return false;
    return true;
}

void syncFolder(const fs::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

LocalStore::LocalStore(std::optional<fs::path> folder, std::optional<Bytes> key)
{
    const fs::path root = folder ? *folder : defaultFolder();
    try {
        std::error_code ec;
        if (!fs::exists(root, ec))
            platform::Files::ensureFolder(root, 0700);   // an existing folder keeps its mode
    } catch (const std::exception&) {
        // The first write reports what is wrong with the folder.
    }
    m_file = root / "session.dat";
    if (key) {
        // A key the caller holds is as safe as the caller keeps it: treated as the keyring's.
        auto fixed = std::make_shared<LocalKey>(std::move(*key), platform::Keychain::Store::secretService);
        wipe(*key);
        m_keySource = [fixed]() -> std::optional<LocalKey> { return *fixed; };
    } else {
        m_keySource = [] { return KeychainKey::loadOrCreate(keychainService, keychainAccount); };
    }
}

LocalStore::~LocalStore() = default;   // the cached LocalKey wipes itself

fs::path LocalStore::defaultFolder()
{
    return platform::Paths::dataFolder();
}

std::optional<LocalKey> LocalStore::key()
{
    std::lock_guard lock(m_lock);
    if (!m_cachedKey) {
        std::optional<LocalKey> fetched = m_keySource();
        if (fetched && fetched->bytes.size() == KeyVault::keyLength)
            m_cachedKey = std::move(fetched);
    }
    return m_cachedKey;
}

bool LocalStore::remembersVaultKey()
{
    const std::optional<LocalKey> k = key();
    return k && k->store != platform::Keychain::Store::keyFile;
}

void LocalStore::write(ByteView bytes, const fs::path& path, const LocalKey& localKey)
{
    const std::string sealed = KeyVault::sealWith(bytes, localKey.bytes);
    fs::path temporary = path;
    temporary += ".tmp";
    const std::string failed = "Ostrel couldn't save " + path.filename().string() + " in its data folder.";
    try {
        platform::Files::writeAtomic(temporary, sealed, 0600);
    } catch (const platform::FileError&) {
        throw LocalStoreError(failed);   // the detail is in the system log
    }
    try {
        platform::Files::setMode(temporary, 0600);
    } catch (const std::exception&) {
    }
    // A failed replacement leaves the temporary file behind, as it was written.
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        throw LocalStoreError(failed);
    syncFolder(path.parent_path());
}

std::optional<Bytes> LocalStore::read(const fs::path& path)
{
    std::optional<Bytes> raw;
    try {
        raw = platform::Files::read(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!raw)
        return std::nullopt;
    const std::optional<LocalKey> localKey = key();
    if (!localKey)
        return std::nullopt;
    return KeyVault::openWith(platform::Text::repairUtf8(toString(*raw)), localKey->bytes);
}

bool LocalStore::hasSession() const
{
    std::error_code ec;
    return fs::exists(m_file, ec);
}

void LocalStore::save(const RememberedSession& session)
{
    const std::optional<LocalKey> localKey = key();
    if (!localKey)
        throw LocalKeyUnavailable();
    std::string json = sessionJson(session, localKey->store != platform::Keychain::Store::keyFile);
    try {
        write(asBytes(json), m_file, *localKey);
    } catch (...) {
        wipe(json);
        throw;
    }
    wipe(json);
}

std::optional<RememberedSession> LocalStore::load()
{
    std::optional<Bytes> plain = read(m_file);
    if (!plain)
        return std::nullopt;
    WipeOnExit wipePlain(*plain);
    std::string text = platform::Text::repairUtf8(toString(*plain));
    auto members = FlatJsonReader(text).object();
    wipe(text);
    if (!members)
        return std::nullopt;
    std::string values[4];
    const char* names[4] = {"Email", "UserId", "RefreshToken", "VaultKeyB64"};
    for (int i = 0; i < 4; ++i) {
        auto found = members->find(names[i]);
        if (found == members->end() || !found->second)
            return std::nullopt;
        values[i] = std::move(*found->second);
    }
    for (auto& [name, value] : *members)
        if (value)
            wipe(*value);
    return RememberedSession(std::move(values[0]), std::move(values[1]), std::move(values[2]),
                             std::move(values[3]));
}

void LocalStore::clear()
{
    std::error_code ec;
    fs::remove(m_file, ec);
}

std::optional<fs::path> LocalStore::blobPath(std::string_view name) const
{
    if (!isUsableBlobName(name))
        return std::nullopt;
    return folder() / (std::string(name) + ".dat");
}

void LocalStore::saveBlob(std::string_view name, std::string_view text)
{
    const std::optional<fs::path> path = blobPath(name);
    if (!path)
        throw LocalStoreError("That name can't be used for a stored item.");
    const std::optional<LocalKey> localKey = key();
    if (!localKey)
        throw LocalKeyUnavailable();
    write(asBytes(text), *path, *localKey);
}

std::optional<std::string> LocalStore::loadBlob(std::string_view name)
{
    const std::optional<fs::path> path = blobPath(name);
    if (!path)
        return std::nullopt;
    std::optional<Bytes> plain = read(*path);
    if (!plain)
        return std::nullopt;
    WipeOnExit wipePlain(*plain);
    return platform::Text::repairUtf8(toString(*plain));
}

void LocalStore::deleteBlob(std::string_view name)
{
    if (const std::optional<fs::path> path = blobPath(name)) {
        std::error_code ec;
        fs::remove(*path, ec);
    }
}

void LocalStore::clearBlobs()
{
    const std::string session = platform::Text::lowercased(m_file.filename().string());
    std::error_code ec;
    for (fs::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = platform::Text::lowercased(it->path().filename().string());
        const bool isBlob = name.size() >= 4 && name.compare(name.size() - 4, 4, ".dat") == 0;
        if (!isBlob || name == session || name == "device-id.dat" || name.rfind("known-", 0) == 0
            || name.rfind("team-", 0) == 0)
            continue;
        std::error_code removeError;
        fs::remove(it->path(), removeError);
    }
}

} // namespace ostrel::security

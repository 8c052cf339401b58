#include "OstrelSecurity/LocalStore.h"

#include "OstrelData/JSONString.h"
#include "OstrelData/JSONValue.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelSecurity/Wipe.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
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

constexpr std::string_view sessionKeys[] = {"Email", "UserId", "RefreshToken", "VaultKeyB64"};

// The remembered sign-in is one flat JSON object of strings, read by the data model's reader.
// Its keys are matched byte for byte (not by that model's case-insensitive lookup), the last
// of a repeated key counts, and members of any other key and type are skipped. The texts are
// moved out of the value so the one copy left is the session's, which wipes them.
std::optional<RememberedSession> readSession(std::string_view text)
{
    // save() never writes a byte-order mark, which the data model's reader would skip.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    data::JSONValue root;
    try {
        root = data::JSONValue::parse(text);
    } catch (const data::JSONValue::ParseError&) {
        return std::nullopt;
    }
    data::JSONObject* object = root.objectValue();
    if (!object)
        return std::nullopt;
    std::string values[std::size(sessionKeys)];
    const auto wipeValues = [&] {
        for (auto& value : values)
            wipe(value);
    };
    for (size_t i = 0; i < std::size(sessionKeys); ++i) {
        const auto member = std::find_if(object->members.rbegin(), object->members.rend(),
                                         [&](const data::JSONObject::Member& m) { return m.key == sessionKeys[i]; });
        std::optional<std::string> taken = member == object->members.rend() ? std::nullopt : member->value.takeString();
        if (!taken) {
            wipeValues();
            return std::nullopt;
        }
        values[i] = std::move(*taken);
    }
    return RememberedSession(std::move(values[0]), std::move(values[1]), std::move(values[2]), std::move(values[3]));
}

std::string sessionJson(const RememberedSession& s, bool withVaultKey)
{
    std::string out = "{";
    const std::pair<const char*, const std::string*> members[] = {
        {"Email", &s.email}, {"UserId", &s.userId}, {"RefreshToken", &s.refreshToken}};
    for (const auto& [name, value] : members) {
        data::appendJSONString(out, name);
        out += ':';
        data::appendJSONString(out, *value);
        out += ',';
    }
    data::appendJSONString(out, "VaultKeyB64");
    out += ':';
    data::appendJSONString(out, withVaultKey ? s.vaultKeyB64 : std::string());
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
        m_keySource = [fixed](bool) { return HomeKey{*fixed, KeyProblem::none}; };
    } else {
        m_keySource = [root](bool mayAsk) {
            return HomeKeys::find(root, keychainService, keychainAccount,
                                  mayAsk ? platform::Keychain::Ask::yes : platform::Keychain::Ask::no);
        };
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
        HomeKey fetched = m_keySource(!m_refused);
        if (fetched.key && fetched.key->bytes.size() == KeyVault::keyLength) {
            m_cachedKey = std::move(fetched.key);
            m_problem = KeyProblem::none;
            // The device id is never written again while its file is there, so one sealed under
            // the lost key would leave this computer without an id at every start from now on.
            // It goes aside at once, whether or not this run asks for the id.
            if (fetched.replacesLostKey) {
                m_lostKey = true;
                setAsideUnopenable(*blobPath(deviceIdBlob), *m_cachedKey);
            }
        } else {
            m_refused = true;   // later reads and writes go on without it, and ask no more
            m_problem = fetched.problem == KeyProblem::none ? KeyProblem::refused : fetched.problem;
        }
    }
    return m_cachedKey;
}

KeyProblem LocalStore::keyProblem()
{
    std::lock_guard lock(m_lock);
    return m_problem;
}

bool LocalStore::lostItsKey()
{
    std::lock_guard lock(m_lock);
    return m_lostKey;
}

bool LocalStore::hasBlob(std::string_view name) const
{
    const std::optional<fs::path> path = blobPath(name);
    std::error_code ec;
    return path && fs::exists(*path, ec);
}

void LocalStore::setAsideUnopenable(const fs::path& path, const LocalKey& localKey)
{
    std::optional<Bytes> raw;
    try {
        raw = platform::Files::read(path);
    } catch (const std::exception&) {
        return;   // not read now: what it holds is not known, so it stays
    }
    if (!raw)
        return;
    if (std::optional<Bytes> plain = KeyVault::openWith(platform::Text::repairUtf8(toString(*raw)), localKey.bytes)) {
        wipe(*plain);
        return;
    }
    // Kept, never removed: it is this computer's old id, should its key ever come back.
    for (int n = 1; n <= 1000; ++n) {
        fs::path aside = path;
        aside += ".unreadable-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            syncFolder(path.parent_path());
            syslog(LOG_NOTICE, "ostrel: the local key was made anew; the old device id is kept as %s", aside.c_str());
            return;
        }
        if (errno != EEXIST)
            break;
    }
    syslog(LOG_WARNING, "ostrel: could not set the unreadable device id %s aside: %s", path.c_str(), std::strerror(errno));
}

bool LocalStore::remembersVaultKey()
{
    const std::optional<LocalKey> k = key();
    return k && k->store != platform::Keychain::Store::keyFile;
}

bool LocalStore::keptInFile()
{
    std::lock_guard lock(m_lock);
    return m_cachedKey && m_cachedKey->store == platform::Keychain::Store::keyFile;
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
    // The key before the bytes: fetching it may seal this very file again (under the keyring's
    // key, from a second key's), and the bytes read before that would open under neither. A file
    // that is not there asks the keyring nothing.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT)
        return std::nullopt;
    const std::optional<LocalKey> localKey = key();
    if (!localKey)
        return std::nullopt;
    std::optional<Bytes> raw;
    try {
        raw = platform::Files::read(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!raw)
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
    std::optional<RememberedSession> session = readSession(text);
    wipe(text);
    return session;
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
        if (!isBlob || name == session || name == std::string(deviceIdBlob) + ".dat" || name.rfind("known-", 0) == 0
            || name.rfind("team-", 0) == 0)
            continue;
        std::error_code removeError;
        fs::remove(it->path(), removeError);
    }
}

} // namespace ostrel::security

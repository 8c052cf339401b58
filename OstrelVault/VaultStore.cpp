#include "OstrelVault/VaultStore.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Text.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelSecurity/Wipe.h"
#include "OstrelVault/FileSteps.h"
#include "OstrelVault/Gzip.h"

#include <cerrno>
#include <utility>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace ostrel::vault {

using data::JSONObject;
using data::JSONValue;
using platform::FileError;
using security::KeyVault;

struct VaultStore::Token {};

namespace {

constexpr std::chrono::milliseconds firstRetry{5000};
constexpr std::chrono::milliseconds lastRetry{60000};

// The old file kept as `backup`: a second name for the same bytes when the file system allows
// it (no copy of a large vault), else a copy.
int keepBackup(const std::filesystem::path& path, const std::filesystem::path& backup)
{
    ::unlink(backup.c_str());   // none there is fine
    if (::link(path.c_str(), backup.c_str()) == 0)
        return 0;
    std::optional<Bytes> old;
    try {
        old = platform::Files::read(path);
    } catch (const FileError&) {
        return EIO;
    }
    return old ? files::writeNewFile(backup, *old) : ENOENT;
}

std::filesystem::path companion(const std::filesystem::path& path, const char* ending)
{
    auto result = path;
    result += ending;
    return result;
}

std::optional<std::string> stringMember(const JSONObject& object, std::string_view key)
{
    const JSONValue* member = object.find(key);
    if (!member || member->kind() != JSONValue::Kind::String)
        return std::nullopt;
    return member->stringValue();
}

// The integer a number member's text spells in plain decimal; nothing for 1.0 or 1e0.
std::optional<int64_t> plainInteger(const JSONObject& object, std::string_view key)
{
    const JSONValue* member = object.find(key);
    const auto text = member ? member->numberText() : std::nullopt;
    if (!text || text->find_first_not_of("+-0123456789") != std::string::npos)
        return std::nullopt;
    return member->intValue();
}

VaultStore::Envelope readEnvelope(const std::filesystem::path& path)
{
    std::optional<Bytes> bytes = platform::Files::read(path);
    if (!bytes)
        files::fail("The vault file could not be found.", path, ENOENT);
    JSONValue root;
    try {
        root = JSONValue::parse(ByteView(*bytes));
    } catch (const JSONValue::ParseError&) {
        throw VaultFileError(VaultFileError::damaged);
    }
    if (root.isNull())
        throw VaultFileError(VaultFileError::notAVault);
    const JSONObject* object = root.objectValue();
    if (!object)
        throw VaultFileError(VaultFileError::damaged);

    VaultStore::Envelope envelope;
    envelope.format = stringMember(*object, "format");
    envelope.id = stringMember(*object, "id");
    envelope.pw = stringMember(*object, "pw");
    envelope.rk = stringMember(*object, "rk");
    envelope.body = stringMember(*object, "body");
    envelope.v = plainInteger(*object, "v").value_or(0);
    if (envelope.format != "ostrel-vault" || !envelope.body || envelope.body->empty())
        throw VaultFileError(VaultFileError::notAVault);
    if (envelope.v != 1)
        throw VaultFileError(VaultFileError::newer);
    return envelope;
}

} // namespace

JSONValue VaultStore::Envelope::json() const
{
    JSONObject object;
    object.put("format", format);
    object.put("v", v);
    object.put("id", id);
    object.put("pw", pw);
    object.put("rk", rk);
    object.put("body", body);
    return JSONValue(std::move(object));
}

std::filesystem::path VaultStore::pathFor(const std::filesystem::path& folder, const Guid& userId)
{
    const std::string name = "vault-" + userId.compact() + ".ovault";
    return folder.empty() ? std::filesystem::path(name) : folder / name;
}

bool VaultStore::exists(const std::filesystem::path& path)
{
    return files::exists(path);
}

VaultStore::VaultStore(const Token&, std::filesystem::path path, std::shared_ptr<VaultData> data, Bytes dataKey,
                       std::string pw, std::string rk, std::string id)
    : m_path(std::move(path)), m_id(std::move(id)), m_data(std::move(data)), m_dataKey(std::move(dataKey)),
      m_pw(std::move(pw)), m_rk(std::move(rk)), m_queue(std::make_unique<platform::SerialQueue>("ostrel.vault.save"))
{
}

VaultStore::~VaultStore()
{
    m_pending.cancel();
    security::wipe(m_dataKey);
}

std::shared_ptr<VaultStore> VaultStore::create(const std::filesystem::path& path, std::shared_ptr<VaultData> data,
                                               ByteView vaultKey, std::string_view recoveryKey)
{
    Bytes dataKey = KeyVault::randomBytes(KeyVault::keyLength);
    security::WipeOnExit wipeKey(dataKey);
    std::string rk = KeyVault::sealWithRecovery(dataKey, recoveryKey);
    std::string pw = KeyVault::sealWith(dataKey, vaultKey);
    auto store = std::make_shared<VaultStore>(Token{}, path, std::move(data), dataKey, std::move(pw), std::move(rk),
                                              Guid::random().compact());
    store->save();
    return store;
}

std::shared_ptr<VaultStore> VaultStore::open(const std::filesystem::path& path, ByteView vaultKey)
{
    return openEnvelope(path, [&](const Envelope& envelope) {
        return KeyVault::openWith(envelope.pw.value_or(""), vaultKey);
    });
}

std::shared_ptr<VaultStore> VaultStore::openWithRecovery(const std::filesystem::path& path,
                                                         std::string_view recoveryKey)
{
    return openEnvelope(path, [&](const Envelope& envelope) {
        return KeyVault::openWithRecovery(envelope.rk.value_or(""), recoveryKey);
    });
}

std::shared_ptr<VaultStore> VaultStore::openEnvelope(const std::filesystem::path& path,
                                                     const std::function<std::optional<Bytes>(const Envelope&)>& unseal)
{
    Envelope envelope = readEnvelope(path);
    std::optional<Bytes> dataKey = unseal(envelope);
    if (!dataKey)
        return nullptr;
    security::WipeOnExit wipeKey(*dataKey);
    if (dataKey->size() != KeyVault::keyLength)
        throw VaultFileError(VaultFileError::mismatch);
    std::optional<Bytes> compressed = KeyVault::openWith(*envelope.body, *dataKey);
    if (!compressed)
        throw VaultFileError(VaultFileError::mismatch);
    std::shared_ptr<VaultData> data;
    try {
        Bytes plain = Gzip::decompress(*compressed, bodyLimit);
        security::wipe(*compressed);
        std::string text = platform::Text::repairUtf8(asChars(plain));
        security::wipe(plain);
        data = VaultData::fromJsonTaking(std::move(text));   // which wipes the text, read or not
    } catch (const Gzip::Failed&) {
        throw VaultFileError(VaultFileError::damaged);
    } catch (const JSONValue::ParseError&) {
        throw VaultFileError(VaultFileError::damaged);
    }
    return std::make_shared<VaultStore>(Token{}, path, std::move(data), *dataKey, envelope.pw.value_or(""),
                                        envelope.rk.value_or(""), envelope.id.value_or(Guid::random().compact()));
}

std::shared_ptr<VaultData> VaultStore::data() const
{
    std::lock_guard gate(m_gate);
    return m_data;
}

void VaultStore::save()
{
    std::unique_lock gate(m_gate);
    ++m_changeEpoch;
    write(gate);
}

void VaultStore::write(std::unique_lock<std::recursive_mutex>& gate)
{
    // The contents are taken under the gate; compression, sealing and the file steps run
    // without it, in the order the contents were taken.
    const uint64_t epoch = m_changeEpoch;
    std::string text = m_data->toJson();
    Bytes key = m_dataKey;
    security::WipeOnExit wipeKey(key);
    Envelope envelope{"ostrel-vault", 1, m_id, m_pw, m_rk, std::nullopt};
    std::unique_lock files(m_fileMutex);
    gate.unlock();

    Bytes compressed = Gzip::compress(asBytes(text), 1);
    security::wipe(text);
    if (compressed.empty())
        throw VaultSaveError("The vault could not be saved: Ostrel ran out of memory while compressing it.");
    envelope.body = KeyVault::sealWith(compressed, key);
    security::wipe(compressed);
    writeFile(envelope.json().text());

    uint64_t saved = m_savedEpoch.load();
    while (saved < epoch && !m_savedEpoch.compare_exchange_weak(saved, epoch)) {
    }
}

void VaultStore::writeFile(const std::string& envelope)
{
    const auto folder = m_path.parent_path();
    files::ensureFolder(folder);
    const auto temporary = companion(m_path, ".tmp");
    if (int error = files::writeNewFile(temporary, asBytes(envelope))) {
        ::unlink(temporary.c_str());
        files::fail("The vault could not be saved: its new file could not be written.", temporary, error);
    }
    step(SaveStep::TemporaryWritten);
    if (exists(m_path)) {
        if (int error = keepBackup(m_path, companion(m_path, ".bak"))) {
            ::unlink(temporary.c_str());
            files::fail("The vault could not be saved: a copy of its last version could not be kept.", m_path, error);
        }
        step(SaveStep::BackupKept);
    }
    // The new file and the backup are on disk before the rename makes the new one current,
    // and the rename is on disk before the save counts as done.
    if (int error = files::syncFolder(folder))
        files::fail("The vault could not be saved: its folder could not be flushed to disk.", folder, error);
    if (::rename(temporary.c_str(), m_path.c_str()) != 0)
        files::fail("The vault could not be saved: its file could not be replaced.", m_path, errno);
    step(SaveStep::Renamed);
    if (int error = files::syncFolder(folder))
        files::fail("The vault could not be saved: its folder could not be flushed to disk.", folder, error);
}

void VaultStore::step(SaveStep reached)
{
    std::function<void(SaveStep)> hook;
    {
        std::lock_guard guard(m_hookMutex);
        hook = m_stepHook;
    }
    if (hook)
        hook(reached);
}

void VaultStore::onSaveStep(std::function<void(SaveStep)> hook)
{
    std::lock_guard guard(m_hookMutex);
    m_stepHook = std::move(hook);
}

void VaultStore::saveSoon()
{
    std::lock_guard gate(m_gate);
    ++m_changeEpoch;
    const uint64_t generation = ++m_soonGeneration;
    m_retryDelay = std::chrono::milliseconds{0};
    m_pending.cancel();
    m_pending = m_queue->after(saveDelay, [weak = weak_from_this(), generation] {
        if (auto self = weak.lock())
            self->runScheduledSave(generation);
    });
}

void VaultStore::runScheduledSave(uint64_t generation)
{
    std::unique_lock gate(m_gate);
    if (generation != m_soonGeneration || m_savedEpoch.load() >= m_changeEpoch)
        return;
    try {
        write(gate);
        return;
    } catch (const std::exception& error) {
        syslog(LOG_WARNING, "ostrel: a background save of the vault failed: %s", error.what());
    }
    // Kept pending and tried again, later each time, until a save or a newer change comes.
    if (!gate.owns_lock())
        gate.lock();
    if (generation != m_soonGeneration)
        return;
    m_retryDelay = m_retryDelay.count() == 0 ? firstRetry : std::min(m_retryDelay * 2, lastRetry);
    m_pending = m_queue->after(m_retryDelay, [weak = weak_from_this(), generation] {
        if (auto self = weak.lock())
            self->runScheduledSave(generation);
    });
}

void VaultStore::flush()
{
    std::unique_lock gate(m_gate);
    if (m_savedEpoch.load() >= m_changeEpoch)
        return;
    write(gate);
}

bool VaultStore::hasPendingChanges() const
{
    std::lock_guard gate(m_gate);
    return m_savedEpoch.load() < m_changeEpoch;
}

void VaultStore::replace(std::shared_ptr<VaultData> data)
{
    std::unique_lock gate(m_gate);
    auto previous = std::exchange(m_data, std::move(data));
    ++m_changeEpoch;
    try {
        write(gate);
    } catch (...) {
        // A replace that was not written must not reach the file with the next save.
        if (!gate.owns_lock())
            gate.lock();
        m_data = std::move(previous);
        throw;
    }
}

void VaultStore::rekey(ByteView newVaultKey)
{
    std::unique_lock gate(m_gate);
    m_pw = KeyVault::sealWith(m_dataKey, newVaultKey);
    ++m_changeEpoch;
    write(gate);
}

void VaultStore::newRecoveryKey(std::string_view recoveryKey)
{
    std::unique_lock gate(m_gate);
    auto previous = std::exchange(m_rk, KeyVault::sealWithRecovery(m_dataKey, recoveryKey));
    ++m_changeEpoch;
    try {
        write(gate);
    } catch (...) {
        // Otherwise the next save would seal the vault under a key the person was told failed.
        if (!gate.owns_lock())
            gate.lock();
        m_rk = std::move(previous);
        throw;
    }
}

} // namespace ostrel::vault

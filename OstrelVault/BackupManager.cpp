#include "OstrelVault/BackupManager.h"

#include "OstrelVault/FileSteps.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

namespace ostrel::vault {

namespace {

constexpr int64_t MaxKeep = 1000;

bool isBlank(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// An optional sign, then only the digits 0-9, within 64 bits.
std::optional<int64_t> decimal(const std::string& text)
{
    const char* first = text.data();
    const char* last = first + text.size();
    const bool negative = first != last && *first == '-';
    if (first != last && (*first == '+' || *first == '-'))
        ++first;
    if (first == last || !std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(first, last, magnitude);
    if (error != std::errc() || end != last || magnitude > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1))
        return std::nullopt;
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

bool startsWithBackup(const std::string& key)
{
    return key.rfind("backup.", 0) == 0;
}

} // namespace

BackupManager::BackupManager(std::shared_ptr<VaultStore> vault, Clock clock)
    : m_vault(std::move(vault)), m_now(clock ? std::move(clock) : Clock(&Timestamp::now))
{
}

std::optional<std::string> BackupManager::value(const char* key) const
{
    auto lock = m_vault->lock();
    const auto& settings = m_vault->data()->settings;
    const auto it = settings.find(key);
    if (it == settings.end() || it->second.empty())
        return std::nullopt;
    return it->second;
}

void BackupManager::store(const char* key, std::optional<std::string> value)
{
    auto lock = m_vault->lock();
    auto& settings = m_vault->data()->settings;
    if (value)
        settings[key] = std::move(*value);
    else
        settings.erase(key);
    try {
        m_vault->save();
    } catch (const std::exception&) {
        // Kept in memory and pending: the next save or flush writes it.
    }
}

std::string BackupManager::schedule() const
{
    const auto stored = value(kSchedule);
    return stored == "daily" || stored == "weekly" ? *stored : "off";
}

void BackupManager::setSchedule(std::string_view schedule)
{
    store(kSchedule, std::string(schedule == "daily" || schedule == "weekly" ? schedule : "off"));
}

std::optional<std::string> BackupManager::folder() const
{
    return value(kFolder);
}

void BackupManager::setFolder(std::optional<std::string> folder)
{
    store(kFolder, folder && !isBlank(*folder) ? folder : std::nullopt);
}

int64_t BackupManager::keep() const
{
    const auto stored = value(kKeep);
    const auto number = stored ? decimal(*stored) : std::nullopt;
    if (!number || *number <= 0)
        return BackupPolicy::defaultKeep;
    return std::min(*number, MaxKeep);
}

void BackupManager::setKeep(int64_t keep)
{
    store(kKeep, std::to_string(std::clamp<int64_t>(keep, 1, MaxKeep)));
}

std::optional<std::string> BackupManager::password() const
{
    return value(kPassword);
}

void BackupManager::setPassword(std::optional<std::string> password)
{
    store(kPassword, password && !password->empty() ? password : std::nullopt);
}

std::optional<Timestamp> BackupManager::last() const
{
    const auto stored = value(kLast);
    return stored ? Timestamp::parse(*stored) : std::nullopt;
}

std::optional<std::string> BackupManager::lastPath() const
{
    return value(kLastPath);
}

bool BackupManager::due() const
{
    if (!folder() || !password())
        return false;
    return BackupPolicy::due(schedule(), last(), m_now());
}

std::optional<std::string> BackupManager::warning() const
{
    return BackupPolicy::warning(schedule(), last(), m_now());
}

std::filesystem::path BackupManager::make(std::string_view password, const Writer& writer)
{
    m_vault->flush();
    const Timestamp at = m_now();
    std::string json;
    {
        auto lock = m_vault->lock();
        json = m_vault->data()->toJson();
    }
    // Built from the text taken under the lock, so the live vault may change meanwhile.
    const Bytes bytes = VaultBackup::createFromJson(json, password, at);
    const auto path = writer(bytes, at);

    auto lock = m_vault->lock();
    auto& settings = m_vault->data()->settings;
    settings[kLast] = at.roundTripText();
    settings[kLastPath] = path.string();
    m_vault->save();
    return path;
}

bool BackupManager::isSetFolder(const std::filesystem::path& folder) const
{
    const auto set = this->folder();
    if (!set)
        return false;
    // Linux file systems tell letter case apart, so the paths are compared exactly once "."
    // "..", and links are resolved.
    std::error_code error;
    const auto a = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, error), error);
    if (error)
        return false;
    const auto b = std::filesystem::weakly_canonical(std::filesystem::absolute(*set, error), error);
    return !error && a == b;
}

std::optional<std::filesystem::path> BackupManager::runIfDue()
{
    if (!due())
        return std::nullopt;
    const auto folder = this->folder();
    const auto password = this->password();
    if (!folder || !password)
        return std::nullopt;
    return backup(*folder, *password);
}

std::filesystem::path BackupManager::backup(const std::filesystem::path& folder, std::string_view password)
{
    const auto path = make(password, [&](const Bytes& bytes, Timestamp at) {
        return VaultBackup::write(folder, bytes, at);
    });
    if (isSetFolder(folder))
        VaultBackup::prune(folder, keep());
    return path;
}

std::filesystem::path BackupManager::backupToFile(const std::filesystem::path& file, std::string_view password)
{
    return make(password, [&](const Bytes& bytes, Timestamp) {
        auto part = file;
        part += ".part";
        if (int error = files::writeNewFile(part, bytes)) {
            ::remove(part.c_str());
            files::fail("The backup could not be written to " + file.string() + ".", part, error);
        }
        if (::rename(part.c_str(), file.c_str()) != 0)
            files::fail("The backup could not be written to " + file.string() + ".", file, errno);
        if (int error = files::syncFolder(file.parent_path()))
            files::fail("The backup " + file.string() + " could not be flushed to disk.", file, error);
        return file;
    });
}

std::filesystem::path BackupManager::replace(const BackupContents& contents, const std::filesystem::path& safetyFolder,
                                             std::string_view safetyPassword)
{
    m_vault->flush();
    const Timestamp at = m_now();
    std::string json;
    {
        auto lock = m_vault->lock();
        json = m_vault->data()->toJson();
    }
    const Bytes safety = VaultBackup::createFromJson(json, safetyPassword, at);
    const auto safetyPath = VaultBackup::write(safetyFolder, safety, at);

    auto restored = contents.data->clone();
    std::erase_if(restored->settings, [](const auto& entry) { return startsWithBackup(entry.first); });
    auto lock = m_vault->lock();
    for (const auto& [key, value] : m_vault->data()->settings)
        if (startsWithBackup(key))
            restored->settings[key] = value;
    m_vault->replace(std::move(restored));
    return safetyPath;
}

MergeResult BackupManager::merge(const BackupContents& contents)
{
    auto lock = m_vault->lock();
    const auto data = m_vault->data();
    const VaultData before = *data;
    const MergeResult result = VaultBackup::merge(*data, *contents.data);
    try {
        m_vault->save();
    } catch (...) {
        // "Nothing was replaced" must stay true in memory too, or the next save writes the merge.
        *data = before;
        throw;
    }
    return result;
}

} // namespace ostrel::vault

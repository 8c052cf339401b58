#include "OstrelPlatform/Keychain.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"

#include <libsecret/secret.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ostrel::platform::Keychain {

namespace {

const SecretSchema schema = {
    "ostrel.Keychain",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

struct HashUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashUnref>;

// No Secret Service answers: no session bus, nobody owns the name, activation failed.
// Anything else (a locked keyring, a dismissed prompt, a keyring too slow to answer in time) is
// a refusal, not an absence: the item may well be there, so no key file stands in for it (a
// new key there would leave everything sealed under the keyring's key unreadable).
bool isUnavailable(const GError* error)
{
    if (error->domain == G_IO_ERROR)
        return error->code != G_IO_ERROR_TIMED_OUT && error->code != G_IO_ERROR_CANCELLED;
    if (error->domain != G_DBUS_ERROR)
        return false;
    switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        return true;
    default:
        return false;
    }
}

void noteKeyFiles()
{
    static std::once_flag once;
    std::call_once(once, [] {
        syslog(LOG_NOTICE,
               "ostrel: the keyring is not available (no Secret Service answers on the session bus); "
               "keys are kept in files in %s, and the vault password is asked at each start",
               keyFileFolder().c_str());
    });
}

// A fresh proxy each time rather than libsecret's cached one, which keeps pointing at a
// keyring daemon that has gone away.
ServicePtr openService(ErrorPtr& error)
{
    GError* e = nullptr;
    SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                      SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
    error.reset(e);
    return ServicePtr(service);
}

AttributesPtr attributes(const std::string& service, const std::string& account)
{
    return AttributesPtr(secret_attributes_build(&schema, "service", service.c_str(), "account",
                                                 account.c_str(), nullptr));
}

std::string fileNamePart(std::string_view text)
{
    const bool plain = !text.empty() && text.front() != '.'
        && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-")
            == std::string_view::npos;
    return plain ? std::string(text) : Crypto::hexLower(Crypto::sha256(asBytes(text)));
}

std::filesystem::path keyFile(std::string_view service, std::string_view account)
{
    return keyFileFolder() / (fileNamePart(service) + "@" + fileNamePart(account) + ".key");
}

Lookup findInFile(std::string_view service, std::string_view account)
{
    Lookup result;
    result.store = Store::keyFile;
    try {
        const auto path = keyFile(service, account);
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            result.status = errno == ENOENT ? Status::notFound : Status::failed;
            return result;
        }
        struct stat info {};
        Bytes data;
        bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()
            && info.st_size < 4096;
        if (ok) {
            data.resize(static_cast<size_t>(info.st_size));
            ok = ::read(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
        }
        ::close(fd);
        if (ok) {
            result.status = Status::found;
            result.data = std::move(data);
        }
    } catch (const std::exception&) {
        result.status = Status::failed;
    }
    return result;
}

bool addToFile(std::string_view service, std::string_view account, ByteView data)
{
    try {
        Files::ensureFolder(keyFileFolder(), 0700);
        const auto path = keyFile(service, account);
        // Written whole under a temporary name, then linked into place: an existing key
        // file is never replaced, and a half-written one is never seen.
        const auto temporary = path.parent_path()
            / ("." + path.filename().string() + "." + Crypto::hexLower(Crypto::randomBytes(6)));
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        bool ok = ::fchmod(fd, 0600) == 0
            && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size())
            && ::fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok;
        ok = ok && ::link(temporary.c_str(), path.c_str()) == 0;
        ::unlink(temporary.c_str());
        return ok;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::filesystem::path keyFileFolder()
{
    return Paths::configHome() / "Ostrel" / "keyring";
}

Lookup find(std::string_view service, std::string_view account)
{
    ErrorPtr error;
    ServicePtr proxy = openService(error);
    if (!proxy) {
        if (error && isUnavailable(error.get())) {
            noteKeyFiles();
            return findInFile(service, account);
        }
        return {};
    }
    const AttributesPtr attrs = attributes(std::string(service), std::string(account));
    GError* e = nullptr;
    GList* items = secret_service_search_sync(
        proxy.get(), &schema, attrs.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &e);
    error.reset(e);
    if (error) {
        if (isUnavailable(error.get())) {
            noteKeyFiles();
            return findInFile(service, account);
        }
        return {};
    }
    Lookup result;
    if (items == nullptr) {
        result.status = Status::notFound;
        return result;
    }
    auto* item = static_cast<SecretItem*>(items->data);
    SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
    if (value != nullptr) {
        gsize length = 0;
        const auto* bytes = reinterpret_cast<const uint8_t*>(secret_value_get(value, &length));
        result.data.assign(bytes, bytes + length);
        result.status = Status::found;
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return result;
}

Added add(std::string_view service, std::string_view account, ByteView data, std::string_view label)
{
    ErrorPtr error;
    ServicePtr proxy = openService(error);
    if (!proxy) {
        if (error && isUnavailable(error.get())) {
            noteKeyFiles();
            return {addToFile(service, account, data), Store::keyFile};
        }
        return {};
    }
    const AttributesPtr attrs = attributes(std::string(service), std::string(account));
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                          static_cast<gssize>(data.size()), "application/octet-stream");
    GError* e = nullptr;
    const std::string labelText(label);
    const gboolean stored = secret_service_store_sync(proxy.get(), &schema, attrs.get(),
                                                      SECRET_COLLECTION_DEFAULT, labelText.c_str(),
                                                      value, nullptr, &e);
    secret_value_unref(value);
    error.reset(e);
    if (error && isUnavailable(error.get())) {
        noteKeyFiles();
        return {addToFile(service, account, data), Store::keyFile};
    }
    return {stored && !error, Store::secretService};
}

void remove(std::string_view service, std::string_view account)
{
    ErrorPtr error;
    if (ServicePtr proxy = openService(error)) {
        const AttributesPtr attrs = attributes(std::string(service), std::string(account));
        GError* e = nullptr;
        secret_service_clear_sync(proxy.get(), &schema, attrs.get(), nullptr, &e);
        if (e != nullptr)
            g_error_free(e);
    }
    try {
        ::unlink(keyFile(service, account).c_str());
    } catch (const std::exception&) {
    }
}

} // namespace ostrel::platform::Keychain

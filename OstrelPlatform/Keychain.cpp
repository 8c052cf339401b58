#include "OstrelPlatform/Keychain.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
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
// Set once the keyring has answered during the call under way: from then on only its own
// prompt, which the person sees, can keep the call out.
std::atomic<bool> keyringAnswered{false};

ServicePtr openService(ErrorPtr& error)
{
    GError* e = nullptr;
    SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                      SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
    error.reset(e);
    if (service != nullptr)
        keyringAnswered = true;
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


void freeError(GError* e)
{
    if (e != nullptr)
        g_error_free(e);
}

enum class Collections { open, opened, locked };

// GNOME Keyring leaves a collection that is still locked from its start (a login that did not
// unlock it) out of every search, as if it held nothing: no search says an item is absent
// until every collection is open. Opening them asks the person (the keyring's own prompt).
Collections openCollections(SecretService* proxy, Ask ask)
{
    GError* e = nullptr;
    if (!secret_service_load_collections_sync(proxy, nullptr, &e)) {
        freeError(e);
        return Collections::locked;
    }
    GList* collections = secret_service_get_collections(proxy);
    GList* locked = nullptr;
    guint lockedCount = 0;
    for (GList* l = collections; l != nullptr; l = l->next)
        if (secret_collection_get_locked(static_cast<SecretCollection*>(l->data))) {
            locked = g_list_append(locked, l->data);
            ++lockedCount;
        }
    Collections result = locked == nullptr ? Collections::open : Collections::locked;
    if (locked != nullptr && ask == Ask::yes) {
        GList* unlocked = nullptr;
        const gint count = secret_service_unlock_sync(proxy, locked, nullptr, &unlocked, &e);
        if (e == nullptr && count >= 0 && static_cast<guint>(count) == lockedCount)
            result = Collections::opened;
        freeError(e);
        g_list_free_full(unlocked, g_object_unref);
    }
    g_list_free(locked);
    g_list_free_full(collections, g_object_unref);
    return result;
}

// The oldest of the items: should two ever hold the same names, files were sealed under the
// first one's key.
SecretItem* oldest(GList* items)
{
    SecretItem* best = nullptr;
    for (GList* l = items; l != nullptr; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (best == nullptr || secret_item_get_created(item) < secret_item_get_created(best))
            best = item;
    }
    return best;
}

Lookup search(SecretService* proxy, std::string_view service, std::string_view account, Ask ask, bool opened = false)
{
    const AttributesPtr attrs = attributes(std::string(service), std::string(account));
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
    if (ask == Ask::yes)
        flags = static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK);
    GError* e = nullptr;
    GList* items = secret_service_search_sync(proxy, &schema, attrs.get(), flags, nullptr, &e);
    const ErrorPtr error(e);
    if (error) {
        if (isUnavailable(error.get())) {
            noteKeyFiles();
            return findInFile(service, account);
        }
        return {};
    }
    Lookup result;
    if (items != nullptr) {
        SecretItem* item = oldest(items);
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
    if (!opened) {
        switch (openCollections(proxy, ask)) {
        case Collections::open:
            break;
        case Collections::locked:
            return result;
        case Collections::opened: {
            // Searched again through a new proxy: the old one still has the items as locked.
            ErrorPtr openError;
            const ServicePtr fresh = openService(openError);
            return fresh ? search(fresh.get(), service, account, ask, true) : result;
        }
        }
    }
    result.status = Status::notFound;
    return result;
}

// The default collection, open; made when there is none (the keyring asks for its password).
SecretCollection* defaultCollection(SecretService* proxy)
{
    GError* e = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(proxy, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &e);
    if (e != nullptr) {
        g_error_free(e);
        return nullptr;
    }
    if (collection == nullptr) {
        collection = secret_collection_create_sync(proxy, "Default keyring", SECRET_COLLECTION_DEFAULT,
                                                   SECRET_COLLECTION_CREATE_NONE, nullptr, &e);
        freeError(e);
        return collection;
    }
    if (secret_collection_get_locked(collection)) {
        GList* objects = g_list_append(nullptr, collection);
        const gint count = secret_service_unlock_sync(proxy, objects, nullptr, nullptr, &e);
        g_list_free(objects);
        const bool opened = e == nullptr && count == 1;
        freeError(e);
        if (!opened) {
            g_object_unref(collection);
            return nullptr;
        }
    }
    return collection;
}

Lookup findNow(std::string_view service, std::string_view account, Ask ask)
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
    return search(proxy.get(), std::string(service), std::string(account), ask);
}

Added addNow(std::string_view service, std::string_view account, ByteView data, std::string_view label)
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
    // Looked for again with every collection open, and then made without replacing: the
    // Secret Service's store replaces an item with the same names, key and all.
    Lookup existing = search(proxy.get(), service, account, Ask::yes);
    OPENSSL_cleanse(existing.data.data(), existing.data.size());
    if (existing.status != Status::notFound)
        return {};
    if (existing.store == Store::keyFile)
        return {addToFile(service, account, data), Store::keyFile};
    SecretCollection* collection = defaultCollection(proxy.get());
    if (collection == nullptr)
        return {};
    const AttributesPtr attrs = attributes(std::string(service), std::string(account));
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                          static_cast<gssize>(data.size()), "application/octet-stream");
    GError* e = nullptr;
    const std::string labelText(label);
    SecretItem* item = secret_item_create_sync(collection, &schema, attrs.get(), labelText.c_str(), value,
                                               SECRET_ITEM_CREATE_NONE, nullptr, &e);
    secret_value_unref(value);
    g_object_unref(collection);
    freeError(e);
    if (item == nullptr)
        return {};
    g_object_unref(item);
    return {true, Store::secretService};
}

void removeNow(std::string_view service, std::string_view account)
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

// The keyring's one thread. A call whose caller stopped waiting runs to its end there; its
// answer is dropped (a secret in it wiped).
struct Worker {
    std::mutex lock;   // guards queue, late, limit, interrupt
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool late = false;   // a call outlived its caller's wait and has not come back
    std::chrono::milliseconds limit = defaultTimeLimit;
    int interrupt = -1;

    Worker()
    {
        std::thread([this] { run(); }).detach();
    }
    void run()
    {
        ::pthread_setname_np(::pthread_self(), "ostrel-keyring");
        for (;;) {
            std::function<void()> next;
            {
                std::unique_lock held(lock);
                wake.wait(held, [&] { return !queue.empty(); });
                next = std::move(queue.front());
                queue.pop_front();
            }
            keyringAnswered = false;
            next();
            std::lock_guard held(lock);
            late = false;
        }
    }
};

Worker& worker()
{
    static Worker* one = new Worker;   // never destroyed: its thread may be in a call at exit
    return *one;
}

template <class T> struct Pending {
    std::mutex lock;   // guards value, abandoned
    std::optional<T> value;
    bool abandoned = false;
    int done = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Pending()
    {
        if (done >= 0)
            ::close(done);
    }
};

void forget(Lookup& lookup)
{
    OPENSSL_cleanse(lookup.data.data(), lookup.data.size());
}
void forget(Added&) {}
void forget(bool&) {}

// Runs `work` on the keyring's thread and waits for it within the limit; `refused` otherwise.
// Only a call that may ask the person (`mayPrompt`) gets the longer limit once the keyring has
// answered: any other has no prompt up to wait for.
template <class T> T limited(std::function<T()> work, T refused, bool mayPrompt)
{
    Worker& keyring = worker();
    auto pending = std::make_shared<Pending<T>>();
    std::chrono::milliseconds limit;
    int interrupt;
    {
        std::lock_guard held(keyring.lock);
        if (keyring.late || pending->done < 0)
            return refused;
        limit = keyring.limit;
        interrupt = keyring.interrupt;
        keyring.queue.push_back([pending, work = std::move(work)] {
            T answer = work();
            std::lock_guard kept(pending->lock);
            if (pending->abandoned) {
                forget(answer);
                return;
            }
            pending->value = std::move(answer);
            const uint64_t one = 1;
            (void)!::write(pending->done, &one, sizeof one);
        });
    }
    keyring.wake.notify_one();
    const auto started = std::chrono::steady_clock::now();
    auto deadline = started + limit;
    bool prompting = false;
    for (;;) {
        {
            std::lock_guard kept(pending->lock);
            if (pending->value)
                return std::move(*pending->value);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !prompting && mayPrompt && keyringAnswered) {
            // It answered and shows its own question (an unlock prompt): the person's time.
            prompting = true;
            deadline = started + promptTimeLimit;
            continue;
        }
        if (left.count() <= 0)
            break;
        pollfd watch[2] = {{pending->done, POLLIN, 0}, {interrupt, POLLIN, 0}};
        const int ready = ::poll(watch, interrupt >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            break;
        if (interrupt >= 0 && watch[1].revents != 0)
            break;
    }
    std::lock_guard kept(pending->lock);
    if (pending->value)
        return std::move(*pending->value);
    pending->abandoned = true;
    syslog(LOG_WARNING, "ostrel: the keyring did not answer in time; going on without it");
    std::lock_guard held(keyring.lock);
    keyring.late = true;
    return refused;
}

} // namespace

std::filesystem::path keyFileFolder()
{
    return Paths::configHome() / "Ostrel" / "keyring";
}

Lookup findKeyFile(std::string_view service, std::string_view account)
{
    return findInFile(service, account);
}

void removeKeyFile(std::string_view service, std::string_view account)
{
    try {
        ::unlink(keyFile(service, account).c_str());
    } catch (const std::exception&) {
    }
}

void setTimeLimit(std::chrono::milliseconds limit)
{
    std::lock_guard held(worker().lock);
    worker().limit = limit;
}

void setInterrupt(int fd)
{
    std::lock_guard held(worker().lock);
    worker().interrupt = fd;
}

Lookup find(std::string_view service, std::string_view account, Ask ask)
{
    return limited<Lookup>([service = std::string(service), account = std::string(account), ask] {
        return findNow(service, account, ask);
    }, Lookup{}, ask == Ask::yes);
}

Added add(std::string_view service, std::string_view account, ByteView data, std::string_view label)
{
    std::shared_ptr<Bytes> secret(new Bytes(data.begin(), data.end()), [](Bytes* bytes) {
        OPENSSL_cleanse(bytes->data(), bytes->size());
        delete bytes;
    });
    Added added = limited<Added>([service = std::string(service), account = std::string(account), secret,
                                  label = std::string(label)] {
        return addNow(service, account, *secret, label);
    }, Added{}, true);
    return added;
}

void remove(std::string_view service, std::string_view account)
{
    limited<bool>([service = std::string(service), account = std::string(account)] {
        removeNow(service, account);
        return true;
    }, false, false);
}

} // namespace ostrel::platform::Keychain

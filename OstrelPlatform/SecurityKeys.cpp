#include "OstrelPlatform/SecurityKeys.h"

#include <fido.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stop_token>

namespace ostrel::platform {

namespace {

constexpr size_t MaxKeys = 16;

std::mutex seamLock;   // guards linkSource and openLinks
SecurityKeys::LinkSource linkSource;
std::map<std::string, std::shared_ptr<SecurityKeyLink>> openLinks;

void* linkOpen(const char* path)
{
    std::shared_ptr<SecurityKeyLink> link;
    {
        std::lock_guard lock(seamLock);
        const auto found = openLinks.find(path);
        if (found == openLinks.end())
            return nullptr;
        link = found->second;
    }
    return link->open() ? link.get() : nullptr;
}

void linkClose(void* handle)
{
    static_cast<SecurityKeyLink*>(handle)->close();
}

int linkRead(void* handle, unsigned char* buffer, size_t size, int milliseconds)
{
    return static_cast<SecurityKeyLink*>(handle)->read(buffer, size, milliseconds);
}

int linkWrite(void* handle, const unsigned char* buffer, size_t size)
{
    return static_cast<SecurityKeyLink*>(handle)->write(buffer, size);
}

struct Device {
    fido_dev_t* dev = fido_dev_new();
    std::string linkPath;   // set when opened over a test link
    bool opened = false;
    ~Device()
    {
        if (opened)
            fido_dev_close(dev);
        fido_dev_free(&dev);
        if (!linkPath.empty()) {
            std::lock_guard lock(seamLock);
            openLinks.erase(linkPath);
        }
    }
};

struct Assert {
    fido_assert_t* assert = fido_assert_new();
    ~Assert() { fido_assert_free(&assert); }
};

SecurityKeyError noKey()
{
    return SecurityKeyError(SecurityKeyError::Kind::NoKey, "No security key was found.");
}

// The first key plugged in (or the first test link), opened.
std::unique_ptr<Device> openFirstKey()
{
    auto device = std::make_unique<Device>();
    SecurityKeys::LinkSource source;
    {
        std::lock_guard lock(seamLock);
        source = linkSource;
    }
    if (source) {
        const auto links = source();
        if (links.empty())
            throw noKey();
        static std::atomic<uint64_t> next = 0;
        device->linkPath = "ostrel-link-" + std::to_string(++next);
        {
            std::lock_guard lock(seamLock);
            openLinks[device->linkPath] = links.front();
        }
        static const fido_dev_io_t io{linkOpen, linkClose, linkRead, linkWrite};
        fido_dev_set_io_functions(device->dev, &io);
        if (fido_dev_open(device->dev, device->linkPath.c_str()) != FIDO_OK)
            throw noKey();
        device->opened = true;
        return device;
    }
    fido_dev_info_t* list = fido_dev_info_new(MaxKeys);
    size_t found = 0;
    if (!list || fido_dev_info_manifest(list, MaxKeys, &found) != FIDO_OK || found == 0) {
        fido_dev_info_free(&list, MaxKeys);
        throw noKey();
    }
    const std::string path = fido_dev_info_path(fido_dev_info_ptr(list, 0));
    fido_dev_info_free(&list, MaxKeys);
    if (fido_dev_open(device->dev, path.c_str()) != FIDO_OK)
        throw noKey();
    device->opened = true;
    return device;
}

// fido_assert_authdata_ptr gives the authenticator data as a CBOR byte string; the signature
// covers the bytes inside it.
Bytes unwrapByteString(const unsigned char* data, size_t size)
{
    if (!data || size == 0 || (data[0] >> 5) != 2)
        return {};
    const uint8_t info = data[0] & 0x1f;
    size_t header = 1, length = info;
    if (info == 24 || info == 25 || info == 26) {
        const size_t bytes = info == 24 ? 1 : info == 25 ? 2 : 4;
        if (size < 1 + bytes)
            return {};
        length = 0;
        for (size_t i = 0; i < bytes; ++i)
            length = (length << 8) | data[1 + i];
        header += bytes;
    } else if (info > 23) {
        return {};
    }
    if (size < header + length)
        return {};
    return Bytes(data + header, data + header + length);
}

Bytes copy(const unsigned char* data, size_t size)
{
    return data ? Bytes(data, data + size) : Bytes{};
}

[[noreturn]] void throwFor(int status)
{
    using Kind = SecurityKeyError::Kind;
    switch (status) {
    case FIDO_ERR_KEEPALIVE_CANCEL:
    case FIDO_ERR_OPERATION_DENIED:
        throw SecurityKeyError(Kind::Cancelled, "The security key request was cancelled.");
    case FIDO_ERR_NO_CREDENTIALS:
        throw SecurityKeyError(Kind::NoCredential, "This security key has no passkey for this site.");
    case FIDO_ERR_PIN_INVALID:
        throw SecurityKeyError(Kind::WrongPin, "That PIN isn't right for this security key.");
    case FIDO_ERR_PIN_BLOCKED:
    case FIDO_ERR_PIN_AUTH_BLOCKED:
        throw SecurityKeyError(Kind::PinBlocked, "This security key's PIN is blocked.");
    case FIDO_ERR_ACTION_TIMEOUT:
    case FIDO_ERR_USER_ACTION_TIMEOUT:
    case FIDO_ERR_TIMEOUT:
        throw SecurityKeyError(Kind::Failed, "The security key wasn't touched in time.");
    default:
        break;
    }
    throw SecurityKeyError(Kind::Failed, "The security key didn't answer as expected.");
}

} // namespace

void SecurityKeys::setLinkSource(LinkSource source)
{
    std::lock_guard lock(seamLock);
    linkSource = std::move(source);
}

SecurityKeyAssertion SecurityKeys::assertion(const SecurityKeyRequest& request, const PinAsker& askPin,
                                             const CancelToken& cancel)
{
    static std::once_flag started;
    std::call_once(started, [] { fido_init(0); });
    cancel.throwIfCancelled();

    const auto device = openFirstKey();
    fido_dev_set_timeout(device->dev, static_cast<int>(request.timeout.count()));
    Assert assert;
    fido_assert_set_rp(assert.assert, request.rpId.c_str());
    fido_assert_set_clientdata_hash(assert.assert, request.clientDataHash.data(), request.clientDataHash.size());
    for (const Bytes& id : request.allowCredentials)
        fido_assert_allow_cred(assert.assert, id.data(), id.size());

    // Verification a key does by itself (a fingerprint) needs nothing from us; otherwise a key
    // with a PIN verifies through it, asked only when verification is required.
    std::optional<std::string> pin;
    if (request.userVerification) {
        if (fido_dev_has_uv(device->dev)) {
            fido_assert_set_uv(assert.assert, FIDO_OPT_TRUE);
        } else if (fido_dev_has_pin(device->dev)) {
            pin = askPin ? askPin() : std::nullopt;
            if (!pin)
                throw SecurityKeyError(SecurityKeyError::Kind::Cancelled, "The security key request was cancelled.");
        } else {
            throw SecurityKeyError(SecurityKeyError::Kind::Failed,
                                   "This security key can't check that it's you: it has no PIN or fingerprint.");
        }
    }

    const auto ask = [&] {
        fido_dev_t* dev = device->dev;
        std::stop_callback stop(cancel.stopToken(), [dev] { fido_dev_cancel(dev); });
        return fido_dev_get_assert(device->dev, assert.assert, pin ? pin->c_str() : nullptr);
    };
    int status = ask();
    // A key that insists on its PIN even when verification was only preferred.
    if (status == FIDO_ERR_PIN_REQUIRED && !pin && !cancel.isCancelled()) {
        pin = askPin ? askPin() : std::nullopt;
        if (!pin)
            throw SecurityKeyError(SecurityKeyError::Kind::Cancelled, "The security key request was cancelled.");
        status = ask();
    }
    if (pin)
        std::fill(pin->begin(), pin->end(), '\0');
    if (cancel.isCancelled())
        throw SecurityKeyError(SecurityKeyError::Kind::Cancelled, "The security key request was cancelled.");
    if (status != FIDO_OK)
        throwFor(status);
    if (fido_assert_count(assert.assert) == 0)
        throwFor(FIDO_ERR_NO_CREDENTIALS);

    SecurityKeyAssertion answer;
    answer.credentialId = copy(fido_assert_id_ptr(assert.assert, 0), fido_assert_id_len(assert.assert, 0));
    answer.authenticatorData =
        unwrapByteString(fido_assert_authdata_ptr(assert.assert, 0), fido_assert_authdata_len(assert.assert, 0));
    answer.signature = copy(fido_assert_sig_ptr(assert.assert, 0), fido_assert_sig_len(assert.assert, 0));
    if (const size_t length = fido_assert_user_id_len(assert.assert, 0); length > 0)
        answer.userHandle = copy(fido_assert_user_id_ptr(assert.assert, 0), length);
    // Without an allow list the key names the credential itself; with one of a single id it
    // may leave it out.
    if (answer.credentialId.empty() && request.allowCredentials.size() == 1)
        answer.credentialId = request.allowCredentials.front();
    return answer;
}

} // namespace ostrel::platform

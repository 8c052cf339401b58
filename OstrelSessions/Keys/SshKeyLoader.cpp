#include "OstrelSessions/Keys/SshKeyLoader.h"

#include "OstrelSessions/Keys/PrivateKeyReader.h"
#include "OstrelSessions/Keys/PuttyKey.h"
#include "OstrelSessions/Ssh/SshErrors.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Text.h"

#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ostrel::sessions::SshKeyLoader {

namespace {

constexpr std::string_view NeedsPassphrase = "The private key is encrypted and needs a passphrase.";
constexpr std::string_view WrongPassphrase = "Cannot load the private key. The passphrase is wrong, or the key file is damaged.";

[[noreturn]] void fail(const std::string& message)
{
    throw SshConnectError(SshFailureKind::KeyFile, message);
}

void wipe(std::string& text)
{
    sodium_memzero(text.data(), text.size());
}

// A string that is wiped when it goes, for key text on its way through.
struct SecretText {
    std::string value;
    SecretText() = default;
    explicit SecretText(std::string text) : value(std::move(text)) {}
    SecretText(const SecretText&) = delete;
    SecretText(SecretText&& other) noexcept : value(std::move(other.value)) {}
    SecretText& operator=(SecretText&& other) noexcept
    {
        wipe(value);
        value = std::move(other.value);
        return *this;
    }
    ~SecretText() { wipe(value); }
};

std::string expandHome(const std::string& path)
{
    if (path == "~" || path.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        return std::string(home ? home : "") + path.substr(1);
    }
    return path;
}

// Far above any real key file (an RSA key of 16,384 bits is about 13 KiB of text).
constexpr size_t MaxKeyFileBytes = 1 << 20;

SecretText readKeyFile(const std::string& configuredPath)
{
    const std::string path = expandHome(configuredPath);
    const auto failRead = [&](const std::string& reason) {
        fail("Cannot read the private key file '" + configuredPath + "': " + reason);
    };
    // A FIFO or a device at the key's path would hold the connect, which cannot be cancelled
    // while it waits in open().
    SecretText text;
    try {
        auto read = platform::Files::readOutsideText(path, MaxKeyFileBytes);
        if (!read)
            failRead(std::strerror(ENOENT));
        text = SecretText(std::move(*read));
    } catch (const platform::OutsideFileError& error) {
        if (error.problem() == platform::OutsideProblem::TooLarge)
            failRead("the file is too large to be a key");
        if (error.systemError() != 0)
            failRead(std::strerror(error.systemError()));
        failRead("it is not a regular file");
    }
    if (!platform::Text::isValidUtf8(text.value))
        failRead("the file is not UTF-8 text");
    return text;
}

SecretText normalise(std::string_view text)
{
    SecretText unixLines;
    unixLines.value.reserve(text.size() + 1);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        unixLines.value += text[i];
    }
    SecretText out(platform::Text::trimWhitespaceAndNewlines(unixLines.value));
    out.value.reserve(out.value.size() + 1);
    out.value += '\n';
    return out;
}

bool looksLikePemPrivateKey(std::string_view text)
{
    return text.find("-----BEGIN ") != std::string_view::npos
        && text.find("PRIVATE KEY-----") != std::string_view::npos;
}

} // namespace

Loaded::~Loaded()
{
    sodium_memzero(keyData.data(), keyData.size());
    if (passphrase)
        wipe(*passphrase);
}

bool isPuttyKey(std::string_view text)
{
    return PuttyKey::isPuttyKey(text);
}

bool isEncrypted(std::string_view text)
{
    if (text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos)
        return true;
    if (text.find("BEGIN ENCRYPTED PRIVATE KEY") != std::string_view::npos)
        return true;
    if (text.find("BEGIN OPENSSH PRIVATE KEY") != std::string_view::npos)
        return PrivateKeyReader::isEncryptedOpenSsh(text);
    return false;
}

Loaded load(const SshPrivateKey& key, const platform::CancelToken& cancel)
{
    SecretText source;
    if (key.keyText && !key.keyText->empty())
        source.value = *key.keyText;
    else if (key.keyPath && !key.keyPath->empty())
        source = readKeyFile(*key.keyPath);
    else
        fail("No private key was supplied (neither key text nor a key path).");
    const SecretText text = normalise(source.value);

    Loaded loaded;
    if (key.certificateText) {
        const std::string certificate =
            platform::Text::trimWhitespaceAndNewlines(*key.certificateText);
        if (!certificate.empty())
            loaded.certificateData = toBytes(certificate + "\n");
    }

    if (PuttyKey::isPuttyKey(text.value)) {
        try {
            SecretText converted(PuttyKey::toOpenSsh(text.value, key.passphrase, cancel));
            loaded.keyData = toBytes(converted.value);
        } catch (const KeyCostError& error) {
            fail(error.what());
        } catch (const PuttyKeyError& error) {
            switch (error.kind()) {
            case PuttyKeyError::Kind::NeedsPassphrase:
                fail(std::string(NeedsPassphrase));
            case PuttyKeyError::Kind::WrongPassphrase:
                fail(std::string(WrongPassphrase));
            default:
                fail("Cannot load the private key. " + error.errorDescription());
            }
        }
        return loaded;
    }

    if (looksLikePemPrivateKey(text.value)) {
        if ((!key.passphrase || key.passphrase->empty()) && isEncrypted(text.value))
            fail(std::string(NeedsPassphrase));
        loaded.keyData = toBytes(text.value);
        loaded.passphrase = key.passphrase;
        return loaded;
    }
    fail("Cannot load the private key. The key is damaged or in an unsupported format. "
         "(no private key found in the text)");
}

namespace {

// The reader's reason picks the sentence: a wrong passphrase is told apart from a damaged key.
[[noreturn]] void failUnreadable(const PrivateKeyReadError& error)
{
    switch (error.reason()) {
    case PrivateKeyReadError::Reason::NeedsPassphrase:
        fail(std::string(NeedsPassphrase));
    case PrivateKeyReadError::Reason::WrongPassphrase:
        fail(std::string(WrongPassphrase));
    case PrivateKeyReadError::Reason::Unsupported:
    case PrivateKeyReadError::Reason::OpenedButDamaged:
        fail("Cannot load the private key. " + std::string(error.what()));
    case PrivateKeyReadError::Reason::Damaged:
        break;
    }
    fail("Cannot load the private key. The key is damaged or in an unsupported format.");
}
std::string_view textOf(const Loaded& loaded)
{
    return {reinterpret_cast<const char*>(loaded.keyData.data()), loaded.keyData.size()};
}

} // namespace

PublicKeyBlob publicKeyBlob(const SshPrivateKey& key)
{
    const Loaded loaded = load(key);
    try {
        return PrivateKeyReader::publicKey(textOf(loaded), loaded.passphrase);
    } catch (const PrivateKeyReadError& error) {
        failUnreadable(error);
    } catch (const KeyCostError& error) {
        fail(error.what());
    }
}

Loaded unlock(const SshPrivateKey& key, const platform::CancelToken& cancel)
{
    Loaded loaded = load(key, cancel);
    std::optional<std::string> plain;
    try {
        plain = PrivateKeyReader::decrypted(textOf(loaded), loaded.passphrase, cancel);
    } catch (const PrivateKeyReadError& error) {
        failUnreadable(error);
    } catch (const KeyCostError& error) {
        fail(error.what());
    }
    if (plain) {
        const SecretText text(std::move(*plain));
        sodium_memzero(loaded.keyData.data(), loaded.keyData.size());
        loaded.keyData = toBytes(text.value);
        if (loaded.passphrase)
            wipe(*loaded.passphrase);
        loaded.passphrase.reset();
    }
    return loaded;
}

void validate(const SshPrivateKey& key)
{
    publicKeyBlob(key);
}

} // namespace ostrel::sessions::SshKeyLoader

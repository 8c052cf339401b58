// Reading a PPK file and opening its private part: the field walk, the Argon2 or SHA-1
// key derivation, AES-256-CBC and the HMAC integrity code over the whole key.

#include "OstrelSessions/Keys/PuttyKey.h"

#include "OstrelSessions/Keys/PrivateKeyReader.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/ForkedRun.h"
#include "OstrelPlatform/Text.h"

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace ostrel::sessions {

PuttyKeyError::PuttyKeyError(Kind kind, std::string payload, const std::string& description)
    : Error(description), m_kind(kind), m_payload(std::move(payload))
{
}

PuttyKeyError PuttyKeyError::unsupported(std::string sentence)
{
    const std::string description = sentence;
    return {Kind::Unsupported, std::move(sentence), description};
}

PuttyKeyError PuttyKeyError::malformed(std::string detail)
{
    const std::string description = "The PuTTY key file is damaged: " + detail + ".";
    return {Kind::Malformed, std::move(detail), description};
}

PuttyKeyError PuttyKeyError::needsPassphrase()
{
    return {Kind::NeedsPassphrase, "", "The private key is encrypted and needs a passphrase."};
}

PuttyKeyError PuttyKeyError::wrongPassphrase()
{
    return {Kind::WrongPassphrase, "", "The passphrase is wrong, or the key file is damaged."};
}

namespace PuttyKey {

namespace {

constexpr std::string_view HeaderPrefix = "PuTTY-User-Key-File-";
constexpr std::string_view MacKeyLabel = "putty-private-key-file-mac-key";

void wipe(Bytes& bytes)
{
    sodium_memzero(bytes.data(), bytes.size());
}

std::vector<std::string_view> splitLines(std::string_view text, std::string& storage)
{
    storage.clear();
    storage.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            storage += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            storage += text[i];
        }
    }
    std::vector<std::string_view> lines;
    std::string_view rest = storage;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (!line.empty())
            lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return lines;
}

void appendString(Bytes& buffer, std::string_view text)
{
    putString(buffer, asBytes(text));
}

Bytes hmac(const EVP_MD* digest, ByteView key, ByteView data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    static const uint8_t empty = 0;
    if (!HMAC(digest, key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
              data.data(), data.size(), out.data(), &length))
        throw Error("The integrity check of the key could not be computed.");
    out.resize(length);
    return out;
}

// Memory as a person reads it: whole mebibytes, else kibibytes, never rounded.
std::string memoryText(int64_t kib)
{
    return kib % 1024 == 0 ? fmt::format("{} MiB", kib / 1024) : fmt::format("{} KiB", kib);
}

std::string passesText(int64_t passes)
{
    return fmt::format("{} {}", passes, passes == 1 ? "pass" : "passes");
}

// What one Argon2 run reads and writes. The reference code cannot be stopped, so it runs in a
// child process that a cancel kills: nothing the person cancelled goes on, and the next unlock
// waits for nothing.
struct Argon2Run {
    argon2_context context{};
    argon2_type type = Argon2_id;
    Bytes password;
    Bytes salt;

    ~Argon2Run() { wipe(password); }
};

Bytes runArgon2(Argon2Run& run, const platform::CancelToken& cancel)
{
    constexpr size_t Derived = 80;
    run.context.pwd = run.password.data();
    run.context.pwdlen = static_cast<uint32_t>(run.password.size());
    run.context.salt = run.salt.data();
    run.context.saltlen = static_cast<uint32_t>(run.salt.size());
    // The child answers with the reference code's result, then what it derived.
    Bytes answer;
    try {
        answer = platform::runForked(
        [&run] {
            Bytes out(1 + Derived);
            argon2_context context = run.context;
            context.out = out.data() + 1;
            context.outlen = static_cast<uint32_t>(Derived);
            const int result = argon2_ctx(&context, run.type);
            out[0] = result == ARGON2_OK ? 0 : result == ARGON2_MEMORY_ALLOCATION_ERROR ? 1 : 2;
            return out;
        },
        cancel, "The key's passphrase was not checked: the connection attempt was cancelled.");
    } catch (const CancelledError&) {
        throw;
    } catch (const Error&) {
        // The process ended without answering: killed for its memory, most likely.
        throw PuttyKeyError::unsupported("The passphrase couldn't be processed on this computer.");
    }
    if (answer.size() != 1 + Derived)
        throw PuttyKeyError::unsupported("The passphrase couldn't be processed on this computer.");
    const uint8_t result = answer[0];
    Bytes out(answer.begin() + 1, answer.end());
    wipe(answer);
    if (result == 1)
        throw PuttyKeyError::unsupported(fmt::format(
            "There isn't enough memory to open this key's passphrase protection ({} needed).",
            memoryText(run.context.m_cost)));
    if (result != 0) {
        wipe(out);
        throw PuttyKeyError::unsupported("The passphrase couldn't be processed on this computer.");
    }
    return out;
}

// The first cap a file's Argon2 settings break, as a sentence naming it; nothing within them.
std::optional<std::string> argon2CostProblem(int64_t memoryKib, int64_t passes, int64_t lanes)
{
    const auto refusal = [](const std::string& asked, const std::string& allowed) {
        return fmt::format("This key file asks for more work to unlock than Ostrel allows: {}, where Ostrel takes at "
                           "most {}. Save the key again in PuTTYgen with its default settings.",
                           asked, allowed);
    };
    if (memoryKib > MaxArgon2MemoryKib)
        return refusal(memoryText(memoryKib) + " of Argon2 memory", memoryText(MaxArgon2MemoryKib));
    if (passes > MaxArgon2Passes)
        return refusal(fmt::format("{} Argon2 passes", passes), passesText(MaxArgon2Passes));
    if (memoryKib * passes > MaxArgon2WorkKib)
        return refusal(memoryText(memoryKib) + " of Argon2 memory over " + passesText(passes),
                       passesText(MaxArgon2WorkKib / memoryKib) + " at " + memoryText(memoryKib));
    if (lanes > MaxArgon2Lanes)
        return refusal(fmt::format("an Argon2 parallelism of {} lanes", lanes), fmt::format("{} lanes", MaxArgon2Lanes));
    return std::nullopt;
}

// The Argon2 key material of a version 3 file: AES key, IV and MAC key, 80 bytes.
Bytes deriveArgon2(const File& file, std::string_view passphrase, const platform::CancelToken& cancel)
{
    if (!file.kdf || !file.argonMemoryKib || !file.argonPasses || !file.argonParallelism
        || !file.argonSalt)
        throw PuttyKeyError::malformed("the passphrase settings are missing");

    auto run = std::make_shared<Argon2Run>();
    if (*file.kdf == "Argon2id")
        run->type = Argon2_id;
    else if (*file.kdf == "Argon2i")
        run->type = Argon2_i;
    else if (*file.kdf == "Argon2d")
        run->type = Argon2_d;
    else
        throw PuttyKeyError::unsupported(
            "This PuTTY key protects its passphrase with " + *file.kdf
            + ", which this Ostrel can't do. In PuTTYgen choose Argon2id under Key, Parameters "
              "for saving key files, and save it again.");

    const int64_t lanes = *file.argonParallelism;
    const Bytes& salt = *file.argonSalt;
    const int64_t memoryKib = *file.argonMemoryKib;
    const int64_t passes = *file.argonPasses;
    // The reference Argon2 takes any lane count and salt of 8 bytes or more, so keys saved
    // with non-default settings still open; only what Argon2 itself cannot run is refused.
    if (lanes < 1 || salt.size() < ARGON2_MIN_SALT_LENGTH || salt.size() > 1024)
        throw PuttyKeyError::unsupported(fmt::format(
            "This PuTTY key uses unusual passphrase settings (parallelism {}, salt of {} bytes). "
            "Save it again in PuTTYgen with the default settings.",
            lanes, salt.size()));
    if (passes < 1 || memoryKib < 8)
        throw PuttyKeyError::malformed("the passphrase settings are out of range");
    if (const auto problem = argon2CostProblem(memoryKib, passes, lanes))
        throw KeyCostError(*problem);
    if (memoryKib < 8 * lanes)
        throw PuttyKeyError::unsupported(fmt::format(
            "This PuTTY key uses unusual passphrase settings (parallelism {}, salt of {} bytes). "
            "Save it again in PuTTYgen with the default settings.",
            lanes, salt.size()));

    run->password.assign(passphrase.begin(), passphrase.end());
    run->salt = salt;
    run->context.t_cost = static_cast<uint32_t>(passes);
    run->context.m_cost = static_cast<uint32_t>(memoryKib);
    run->context.lanes = static_cast<uint32_t>(lanes);
    // The lanes are part of the result; the threads that fill them are not, and a few suffice.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    run->context.threads = static_cast<uint32_t>(std::min<int64_t>({lanes, cores, MaxArgon2Threads}));
    run->context.version = ARGON2_VERSION_13;
    run->context.flags = ARGON2_DEFAULT_FLAGS;
    return runArgon2(*run, cancel);
}

} // namespace

std::optional<Bytes> Reader::string()
{
    const size_t left = m_data.size() - m_position;
    if (left < 4)
        return std::nullopt;
    const uint8_t* p = m_data.data() + m_position;
    const uint64_t length = (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16)
        | (uint64_t{p[2]} << 8) | uint64_t{p[3]};
    if (length > left - 4)
        return std::nullopt;
    Bytes out(p + 4, p + 4 + length);
    m_position += 4 + length;
    return out;
}

void putString(Bytes& buffer, ByteView bytes)
{
    const auto length = static_cast<uint32_t>(bytes.size());
    buffer.push_back(static_cast<uint8_t>(length >> 24));
    buffer.push_back(static_cast<uint8_t>(length >> 16));
    buffer.push_back(static_cast<uint8_t>(length >> 8));
    buffer.push_back(static_cast<uint8_t>(length));
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

std::optional<Bytes> hex(std::string_view text)
{
    text = platform::Text::trimSpacesAndTabs(text);
    if (text.size() % 2 != 0)
        return std::nullopt;
    return platform::Crypto::fromHex(text);
}

Bytes aesCbcDecrypt(ByteView data, ByteView key, ByteView iv)
{
    if (data.empty() || data.size() % 16 != 0 || key.size() != 32 || iv.size() != 16)
        throw PuttyKeyError::malformed("the encrypted part has the wrong length");
    Bytes out(data.size() + 16);
    int written = 0;
    int tail = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    const bool ok = context
        && EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1
        && EVP_CIPHER_CTX_set_padding(context, 0) == 1
        && EVP_DecryptUpdate(context, out.data(), &written, data.data(),
                             static_cast<int>(data.size())) == 1
        && EVP_DecryptFinal_ex(context, out.data() + written, &tail) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok || static_cast<size_t>(written + tail) != data.size()) {
        wipe(out);
        throw PuttyKeyError::malformed("the encrypted part can't be read");
    }
    out.resize(data.size());
    return out;
}

File::File(std::string_view text)
{
    std::string storage;
    const std::vector<std::string_view> lines = splitLines(text, storage);
    if (lines.empty() || !lines[0].starts_with(HeaderPrefix))
        throw PuttyKeyError::malformed("it doesn't start with the PuTTY key header");

    const std::string_view header = lines[0].substr(HeaderPrefix.size());
    const size_t colon = header.find(':');
    const std::optional<int64_t> number =
        colon == std::string_view::npos ? std::nullopt : platform::Text::wholeNumber(header.substr(0, colon));
    if (!number)
        throw PuttyKeyError::malformed("the header line is not understood");
    if (*number == 1)
        throw PuttyKeyError::unsupported("This PuTTY key is in the very old version 1 format. "
                                         "Open it in PuTTYgen and save it again to update it.");
    if (*number != 2 && *number != 3)
        throw PuttyKeyError::unsupported(fmt::format(
            "This PuTTY key is in a newer format (version {}) than this Ostrel understands.",
            *number));
    version = *number;
    algorithm = std::string(platform::Text::trimSpacesAndTabs(header.substr(colon + 1)));

    std::map<std::string, std::string, std::less<>> fields;
    std::optional<Bytes> publicLines;
    std::optional<Bytes> privateLines;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        size_t split = line.find(": ");
        size_t separator = 2;
        if (split == std::string_view::npos) {
            split = line.find(':');
            separator = 1;
        }
        if (split == std::string_view::npos)
            throw PuttyKeyError::malformed("a line has no name");
        const std::string_view name = line.substr(0, split);
        const std::string_view value = line.substr(split + separator);
        if (name == "Public-Lines" || name == "Private-Lines") {
            const std::optional<int64_t> count = platform::Text::wholeNumber(platform::Text::trimSpacesAndTabs(value));
            if (!count || *count < 0 || *count > 99999
                || static_cast<size_t>(*count) > lines.size() - 1 - i)
                throw PuttyKeyError::malformed("the " + std::string(name)
                                               + " count doesn't match the file");
            std::string joined;
            for (int64_t n = 0; n < *count; ++n)
                joined += lines[i + 1 + static_cast<size_t>(n)];
            std::optional<Bytes> decoded = platform::Crypto::fromBase64(joined);
            sodium_memzero(joined.data(), joined.size());
            if (!decoded)
                throw PuttyKeyError::malformed("the key data is not valid base64");
            (name == "Public-Lines" ? publicLines : privateLines) = std::move(decoded);
            i += static_cast<size_t>(*count);
            continue;
        }
        fields[std::string(name)] = std::string(value);
    }
    if (!publicLines || !privateLines)
        throw PuttyKeyError::malformed("the key data is missing");
    publicBlob = std::move(*publicLines);
    privateBlob = std::move(*privateLines);

    const auto field = [&](std::string_view name) -> std::optional<std::string_view> {
        const auto found = fields.find(name);
        if (found == fields.end())
            return std::nullopt;
        return std::string_view(found->second);
    };
    encryption = std::string(field("Encryption") ? platform::Text::trimSpacesAndTabs(*field("Encryption")) : "none");
    comment = std::string(field("Comment").value_or(""));

    const std::optional<Bytes> code =
        field("Private-MAC") ? hex(*field("Private-MAC")) : std::nullopt;
    if (!code) {
        if (field("Private-Hash"))
            throw PuttyKeyError::unsupported("This PuTTY key uses an old integrity check. Open "
                                             "it in PuTTYgen and save it again to update it.");
        throw PuttyKeyError::unsupported(
            "The PuTTY key file is damaged: its integrity check is missing.");
    }
    mac = *code;
    if (encryption != "none" && encryption != "aes256-cbc")
        throw PuttyKeyError::unsupported("This PuTTY key is protected with '" + encryption
                                         + "', which this Ostrel doesn't understand.");

    if (version == 3 && encryption == "aes256-cbc") {
        const auto integer = [&](std::string_view name) -> std::optional<int64_t> {
            const auto value = field(name);
            return value ? platform::Text::wholeNumber(platform::Text::trimSpacesAndTabs(*value)) : std::nullopt;
        };
        if (const auto value = field("Key-Derivation"))
            kdf = std::string(platform::Text::trimSpacesAndTabs(*value));
        argonMemoryKib = integer("Argon2-Memory");
        argonPasses = integer("Argon2-Passes");
        argonParallelism = integer("Argon2-Parallelism");
        if (const auto value = field("Argon2-Salt"))
            argonSalt = hex(*value);
    }
}

File::~File()
{
    wipe(privateBlob);
}

Bytes File::decrypt(std::string_view passphrase, const platform::CancelToken& cancel) const
{
    const bool encrypted = encryption != "none";
    if (encrypted && passphrase.empty())
        throw PuttyKeyError::needsPassphrase();

    Bytes macKey;
    Bytes plain;
    if (version == 3 && !encrypted) {
        plain = privateBlob;
    } else if (version == 3) {
        Bytes derived = deriveArgon2(*this, passphrase, cancel);
        try {
            plain = aesCbcDecrypt(privateBlob, ByteView(derived).subspan(0, 32),
                                  ByteView(derived).subspan(32, 16));
        } catch (...) {
            wipe(derived);
            throw;
        }
        macKey.assign(derived.begin() + 48, derived.end());
        wipe(derived);
    } else if (!encrypted) {
        macKey = platform::Crypto::sha1(asBytes(MacKeyLabel));
        plain = privateBlob;
    } else {
        Bytes input = {0, 0, 0, 0};
        input.insert(input.end(), passphrase.begin(), passphrase.end());
        Bytes first = platform::Crypto::sha1(input);
        input[3] = 1;
        Bytes second = platform::Crypto::sha1(input);
        wipe(input);
        Bytes key = first;
        key.insert(key.end(), second.begin(), second.begin() + 12);
        wipe(first);
        wipe(second);
        const Bytes iv(16, 0);
        try {
            plain = aesCbcDecrypt(privateBlob, key, iv);
        } catch (...) {
            wipe(key);
            throw;
        }
        wipe(key);
        Bytes label(MacKeyLabel.begin(), MacKeyLabel.end());
        label.insert(label.end(), passphrase.begin(), passphrase.end());
        macKey = platform::Crypto::sha1(label);
        wipe(label);
    }

    Bytes macInput;
    appendString(macInput, algorithm);
    appendString(macInput, encryption);
    appendString(macInput, comment);
    putString(macInput, publicBlob);
    putString(macInput, plain);
    Bytes computed = hmac(version == 3 ? EVP_sha256() : EVP_sha1(), macKey, macInput);
    wipe(macInput);
    wipe(macKey);
    const bool matches =
        computed.size() == mac.size() && platform::Crypto::constantTimeEqual(computed, mac);
    if (matches)
        return plain;
    // The code does not say which of passphrase and file is wrong, but the plain text does:
    // under another passphrase even its first field's length is noise, while a file changed
    // after saving still decrypts to well-formed fields.
    std::optional<Bytes> first = Reader(plain).string();
    const bool wellFormed = first && !first->empty();
    if (first)
        wipe(*first);
    wipe(plain);
    if (encrypted && !wellFormed)
        throw PuttyKeyError::wrongPassphrase();
    throw PuttyKeyError::malformed(
        "its integrity check doesn't match, so it was changed after it was saved");
}

bool isPuttyKey(std::string_view text)
{
    while (!text.empty()
           && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n'
               || text.front() == '\r' || text.front() == '\v' || text.front() == '\f'))
        text.remove_prefix(1);
    return text.starts_with(HeaderPrefix);
}

bool isEncrypted(std::string_view text)
{
    try {
        return File(text).encryption != "none";
    } catch (const PuttyKeyError&) {
        return false;
    }
}

std::optional<std::string> comment(std::string_view text)
{
    try {
        return File(text).comment;
    } catch (const PuttyKeyError&) {
        return std::nullopt;
    }
}

} // namespace PuttyKey

} // namespace ostrel::sessions

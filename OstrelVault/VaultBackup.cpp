#include "OstrelVault/VaultBackup.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/LeavableRun.h"
#include "OstrelPlatform/Text.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelSecurity/Wipe.h"
#include "OstrelVault/FileSteps.h"
#include "OstrelVault/Gzip.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <malloc.h>
#include <unistd.h>

namespace ostrel::vault {

using data::JSONObject;
using data::JSONValue;
using security::KeyVault;

namespace {

constexpr const char* Format = "ostrel-backup";
constexpr const char* Cipher = "xchacha20poly1305";
constexpr const char* Alg = "argon2id";
constexpr int64_t Ops = 3;
constexpr int64_t MemKib = 65536;
constexpr size_t ContentLimit = size_t{1} << 30;

const char* const NotABackupOrDamaged = "That isn't a Ostrel backup file, or it is damaged.";
const char* const NotABackup = "That isn't a Ostrel backup file.";
const char* const Newer = "This backup was made by a newer version of Ostrel. Update Ostrel to open it.";
const char* const Damaged = "This backup file is damaged.";
const char* const Mismatch =
    "This backup file is damaged: its contents don't match what was saved. Nothing was changed.";
const char* const WrongPassword = "That isn't the password for this backup. Nothing was changed.";
const char* const DamagedNothingChanged = "This backup file is damaged. Nothing was changed.";

// The Argon2id cost a file may ask for: this program writes 64 MiB and three passes; a crafted
// file could otherwise hold a gigabyte and a core for as long as it liked.
constexpr int64_t MaxMemKib = 256 * 1024;
constexpr int64_t MaxOps = 20;
constexpr int64_t MaxWorkKib = MaxMemKib * 4;       // 256 MiB over 4 passes, 64 MiB over 16

std::string memoryText(int64_t kib)
{
    return kib % 1024 == 0 ? fmt::format("{} MiB", kib / 1024) : fmt::format("{} KiB", kib);
}

std::string passesText(int64_t passes)
{
    return fmt::format("{} {}", passes, passes == 1 ? "pass" : "passes");
}

// The first cap the file's settings break, as a sentence naming it; nothing within them.
std::optional<std::string> costProblem(int64_t memKib, int64_t ops)
{
    const auto refusal = [](const std::string& asked, const std::string& most) {
        return fmt::format("This backup asks for more work to open than Ostrel allows: {}, where Ostrel takes at most "
                           "{}. Ostrel makes its backups with 64 MiB and 3 passes. Nothing was changed.",
                           asked, most);
    };
    if (memKib > MaxMemKib)
        return refusal(memoryText(memKib) + " of Argon2 memory", memoryText(MaxMemKib));
    if (ops > MaxOps)
        return refusal(fmt::format("{} Argon2 passes", ops), passesText(MaxOps));
    if (memKib * ops > MaxWorkKib)
        return refusal(memoryText(memKib) + " of Argon2 memory over " + passesText(ops),
                       passesText(MaxWorkKib / memKib) + " at " + memoryText(memKib));
    return std::nullopt;
}

// One derivation of the backup's key, owned by its run: a cancel leaves it to end by itself
// (libsodium's Argon2id cannot be stopped), and what it held is wiped when it lets go.
struct KeyRun {
    Bytes password;
    Bytes salt;
    Bytes key;
    ~KeyRun()
    {
        security::wipe(password);
        security::wipe(key);
    }
};

[[noreturn]] void refuse(BackupProblem problem, const char* message)
{
    throw BackupError(problem, message);
}

std::string text(const JSONObject& object, std::string_view key)
{
    const JSONValue* member = object.find(key);
    return member && member->kind() == JSONValue::Kind::String ? *member->stringValue() : std::string();
}

// A number spelled as a plain decimal integer; 0 for anything else.
int64_t plainInteger(const JSONObject& object, std::string_view key)
{
    const JSONValue* member = object.find(key);
    const auto digits = member ? member->numberText() : std::nullopt;
    if (!digits || digits->find_first_not_of("+-0123456789") != std::string::npos)
        return 0;
    return member->intValue().value_or(0);
}

// A backup's envelope is one object of a dozen members, one of them the "kdf" object, with no
// list anywhere. Its outer form is checked on the bytes before they are read as JSON, so a file
// made to look like one cannot have a tree of any size built from it before anything is
// checked: an envelope's tree is its few members and their texts.
constexpr size_t MostEnvelopeMembers = 32;
// Everything but the data's text: a few short members. Past this a member of any other name
// would be copied out of the file and into the tree, twice the file again.
constexpr size_t MostEnvelopeText = 64 * 1024;

bool hasEnvelopeForm(ByteView bytes)
{
    size_t objects = 0, members = 0, depth = 0;
    bool inString = false, started = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t c = bytes[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (!started && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '{')
            return false;
        switch (c) {
        case '"': inString = true; break;
        case '{':
            started = true;
            if (++objects > 2 || ++depth > 2)
                return false;
            break;
        case '}':
            if (depth == 0)
                return false;
            --depth;
            break;
        case '[': return false;
        case ':':
            if (++members > MostEnvelopeMembers)
                return false;
            break;
        default: break;
        }
    }
    return started;
}

// Where the envelope's "data" member's text stands in the file, between its quotes, once the
// form above has been checked: that text is nearly the whole file, so it is decoded from where
// it stands instead of being copied into the tree and out of it again. None when the envelope
// has no such member or has it twice.
struct Span {
    size_t begin = 0, end = 0;
};

std::optional<Span> dataSpan(ByteView bytes)
{
    const auto stringEnd = [&](size_t open) -> std::optional<size_t> {
        for (size_t i = open + 1; i < bytes.size(); ++i) {
            if (bytes[i] == '\\')
                ++i;
            else if (bytes[i] == '"')
                return i;
        }
        return std::nullopt;
    };
    const auto skipSpace = [&](size_t i) {
        while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r'))
            ++i;
        return i;
    };
    std::optional<Span> found;
    size_t depth = 0;
    bool expectKey = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t c = bytes[i];
        if (c == '{') {
            ++depth;
            expectKey = true;
        } else if (c == '}') {
            --depth;
        } else if (c == ',') {
            expectKey = true;
        } else if (c == '"') {
            const std::optional<size_t> close = stringEnd(i);
            if (!close)
                return std::nullopt;
            const bool isDataKey = depth == 1 && expectKey && *close - i - 1 == 4
                                   && std::equal(bytes.begin() + i + 1, bytes.begin() + *close, "data");
            expectKey = false;
            i = *close;
            if (!isDataKey)
                continue;
            const size_t colon = skipSpace(i + 1);
            const size_t value = colon < bytes.size() && bytes[colon] == ':' ? skipSpace(colon + 1) : bytes.size();
            if (found || value >= bytes.size() || bytes[value] != '"')
                return std::nullopt;
            const std::optional<size_t> valueEnd = stringEnd(value);
            if (!valueEnd)
                return std::nullopt;
            found = Span{value + 1, *valueEnd};
            i = *valueEnd;
        }
    }
    return found;
}

// The bytes of base64 written as a JSON string's body (Ostrel's writer escapes "+" and may
// escape "/"), decoded in pieces into one buffer: no copy of the text is made. None for
// anything that is not base64 once its escapes are read.
std::optional<Bytes> base64FromJsonText(std::string_view body)
{
    Bytes out;
    out.reserve(body.size() / 4 * 3 + 3);
    std::string piece;
    constexpr size_t PieceLength = 64 * 1024;   // a multiple of four
    piece.reserve(PieceLength);
    bool padded = false;
    const auto flush = [&](bool last) {
        // Padding may stand only at the very end.
        if (!last && padded)
            return false;
        const std::optional<Bytes> decoded = KeyVault::fromBase64(piece);
        if (!decoded)
            return false;
        out.insert(out.end(), decoded->begin(), decoded->end());
        piece.clear();
        return true;
    };
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '\\') {
            if (i + 1 >= body.size())
                return std::nullopt;
            const char kind = body[++i];
            if (kind == '/') {
                c = '/';
            } else if (kind == 'u' && i + 4 < body.size()) {
                int code = 0;
                for (size_t k = 1; k <= 4; ++k) {
                    const int digit = platform::Text::hexDigitValue(body[i + k]);
                    if (digit < 0)
                        return std::nullopt;
                    code = code * 16 + digit;
                }
                if (code >= 0x80)
                    return std::nullopt;
                c = static_cast<char>(code);
                i += 4;
            } else {
                return std::nullopt;
            }
        }
        // A full piece is decoded once more follows, so the last one, padding and all, is
        // always decoded as the last.
        if (piece.size() == PieceLength && !flush(false))
            return std::nullopt;
        padded = padded || c == '=';
        piece += c;
    }
    if (!flush(true))
        return std::nullopt;
    return out;
}

std::string firstLine(const std::string& text)
{
    const auto end = text.find_first_of("\r\n");
    return text.substr(0, end);
}

} // namespace

Bytes XChaCha::open(ByteView ciphertext, ByteView aad, ByteView nonce, ByteView key)
{
    if (nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES
        || key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES
        || ciphertext.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES || !KeyVault::ready())
        throw Failed();
    Bytes plain(ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &length, nullptr, ciphertext.data(),
                                                   ciphertext.size(), aad.data(), aad.size(), nonce.data(),
                                                   key.data())
        != 0)
        throw Failed();
    plain.resize(length);
    return plain;
}

void XChaCha::openInPlace(Bytes& text, ByteView aad, ByteView nonce, ByteView key)
{
    if (nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES
        || key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES
        || text.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES || !KeyVault::ready())
        throw Failed();
    unsigned long long length = 0;
    // libsodium checks the tag before it writes, so a failed open leaves the text as it was.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(text.data(), &length, nullptr, text.data(), text.size(),
                                                   aad.data(), aad.size(), nonce.data(), key.data())
        != 0)
        throw Failed();
    text.resize(length);
}

Bytes VaultBackup::Envelope::aad() const
{
    return toBytes(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", format, v, cipher, alg, ops, memKib, salt, nonce));
}

JSONValue VaultBackup::Envelope::json() const
{
    JSONObject kdf;
    kdf.put("alg", alg);
    kdf.put("ops", ops);
    kdf.put("memKib", memKib);
    kdf.put("salt", salt);
    JSONObject object;
    object.put("format", format);
    object.put("v", v);
    object.put("cipher", cipher);
    object.put("kdf", JSONValue(std::move(kdf)));
    object.put("nonce", nonce);
    object.put("sha256", sha256);
    object.put("data", data);
    return JSONValue(std::move(object));
}

Bytes VaultBackup::create(const VaultData& data, std::string_view password, std::optional<Timestamp> now,
                          std::optional<std::string> machine)
{
    if (password.empty())
        refuse(BackupProblem::wrongPassword, "A backup needs a password.");
    return createFromJson(data.toJson(), password, now, std::move(machine));
}

Bytes VaultBackup::createFromJson(const std::string& vaultJson, std::string_view password,
                                  std::optional<Timestamp> now, std::optional<std::string> machine)
{
    if (password.empty())
        refuse(BackupProblem::wrongPassword, "A backup needs a password.");
    JSONObject contents;
    contents.put("createdAt", now.value_or(Timestamp::now()));
    contents.put("machine", machine ? *machine : machineName());
    contents.put("vault", vaultJson);
    std::string plainText = JSONValue(std::move(contents)).text();
    Bytes compressed = Gzip::compress(asBytes(plainText), 9);
    security::wipe(plainText);
    security::WipeOnExit wipeCompressed(compressed);
    if (compressed.empty())
        throw ostrel::Error("The backup could not be made: Ostrel ran out of memory while compressing it.");

    const Bytes salt = KeyVault::randomBytes(KeyVault::saltLength);
    const Bytes nonce = KeyVault::randomBytes(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    Envelope envelope{Format, 1, Cipher, Alg, Ops, MemKib, KeyVault::base64(salt), KeyVault::base64(nonce), "", ""};
    Bytes key = KeyVault::argon2id(asBytes(password), salt, Ops, MemKib);
    security::WipeOnExit wipeKey(key);
    const Bytes aad = envelope.aad();
    Bytes ciphertext(compressed.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(ciphertext.data(), &length, compressed.data(), compressed.size(),
                                               aad.data(), aad.size(), nullptr, nonce.data(), key.data());
    ciphertext.resize(length);
    envelope.data = KeyVault::base64(ciphertext);
    envelope.sha256 = hex(ciphertext);
    return toBytes(envelope.json().text());
}

BackupContents VaultBackup::open(ByteView bytes, std::string_view password, const platform::CancelToken& cancel)
{
    // A backup's texts, ciphertext and contents are each as large as the file. Once glibc has
    // freed one large block it raises the size it maps blocks at, so the later ones come from the
    // heap and stay resident when freed: a refused 20 MB file left 35 MB held. Trimmed on the way
    // out, opened or refused, after everything the read made is gone.
    struct GiveBack {
        ~GiveBack() { malloc_trim(0); }
    } giveBack;
    if (!hasEnvelopeForm(bytes))
        refuse(BackupProblem::notABackup, NotABackupOrDamaged);
    // Read without the data's text, which is decoded from the file itself below: before the
    // password is tried the open holds the file and the ciphertext (three quarters of it),
    // decrypted in place, and nothing else of its size.
    const std::optional<Span> data = dataSpan(bytes);
    if (!data || bytes.size() - (data->end - data->begin) > MostEnvelopeText)
        refuse(BackupProblem::notABackup, NotABackupOrDamaged);
    JSONValue root;
    try {
        std::string envelopeText(reinterpret_cast<const char*>(bytes.data()), data->begin);
        envelopeText.append(reinterpret_cast<const char*>(bytes.data()) + data->end, bytes.size() - data->end);
        root = JSONValue::parse(envelopeText);
    } catch (const JSONValue::ParseError&) {
        refuse(BackupProblem::notABackup, NotABackupOrDamaged);
    }
    const JSONObject* object = root.objectValue();
    if (!object)
        refuse(BackupProblem::notABackup, NotABackupOrDamaged);
    const JSONValue* format = object->find("format");
    if (!format || format->kind() != JSONValue::Kind::String)
        refuse(BackupProblem::notABackup, NotABackupOrDamaged);
    if (*format->stringValue() != Format)
        refuse(BackupProblem::notABackup, NotABackup);
    const JSONValue* kdfMember = object->find("kdf");
    const JSONObject* kdf = kdfMember ? kdfMember->objectValue() : nullptr;
    if (!kdf)
        refuse(BackupProblem::notABackup, NotABackupOrDamaged);

    const Envelope envelope{*format->stringValue(), plainInteger(*object, "v"), text(*object, "cipher"),
                            text(*kdf, "alg"), plainInteger(*kdf, "ops"), plainInteger(*kdf, "memKib"),
                            text(*kdf, "salt"), text(*object, "nonce"), text(*object, "sha256"), ""};
    if (envelope.v != 1 || envelope.cipher != Cipher || envelope.alg != Alg)
        refuse(BackupProblem::newerFormat, Newer);
    if (envelope.memKib < 8192 || envelope.ops < 3)
        refuse(BackupProblem::damaged, Damaged);
    if (const auto problem = costProblem(envelope.memKib, envelope.ops))
        throw BackupError(BackupProblem::damaged, *problem);
    std::optional<Bytes> ciphertext = base64FromJsonText(
        std::string_view(reinterpret_cast<const char*>(bytes.data()) + data->begin, data->end - data->begin));
    const auto salt = ciphertext ? KeyVault::fromBase64(envelope.salt) : std::nullopt;
    const auto nonce = salt ? KeyVault::fromBase64(envelope.nonce) : std::nullopt;
    if (!nonce || nonce->size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES || salt->size() < 8)
        refuse(BackupProblem::notABackup, NotABackupOrDamaged);
    if (!platform::Text::equalsAsciiCaseInsensitive(hex(*ciphertext), envelope.sha256))
        refuse(BackupProblem::damaged, Mismatch);
    if (salt->size() != KeyVault::saltLength)
        refuse(BackupProblem::wrongPassword, WrongPassword);

    Bytes plain;
    try {
        auto run = std::make_shared<KeyRun>();
        run->password = toBytes(password);
        run->salt = *salt;
        platform::runLeavable(
            [run, ops = envelope.ops, memKib = envelope.memKib] {
                run->key = KeyVault::argon2id(run->password, run->salt, ops, memKib);
                security::wipe(run->password);
            },
            cancel, "The backup was not opened: it was cancelled.");
        XChaCha::openInPlace(*ciphertext, envelope.aad(), *nonce, run->key);
        plain = std::move(*ciphertext);
        security::wipe(run->key);
    } catch (const XChaCha::Failed&) {
        refuse(BackupProblem::wrongPassword, WrongPassword);
    } catch (const security::KeyVaultError&) {
        // Up to 256 MiB may be asked for; without it the file cannot be opened here and now.
        refuse(BackupProblem::damaged,
               "This backup needs more memory to open than Ostrel could get. Close other programs and try again.");
    }
    security::WipeOnExit wipePlain(plain);

    BackupContents contents;
    try {
        Bytes inflated = Gzip::decompress(plain, ContentLimit);
        security::WipeOnExit wipeInflated(inflated);
        const JSONValue parsed = JSONValue::parse(ByteView(inflated));
        const JSONObject* inner = parsed.objectValue();
        const JSONValue* vault = inner ? inner->find("vault") : nullptr;
        if (!vault || vault->kind() != JSONValue::Kind::String)
            refuse(BackupProblem::damaged, DamagedNothingChanged);
        contents.data = VaultData::fromJson(*vault->stringValue());
        contents.createdAt = inner->time("createdAt");
        contents.machine = inner->str("machine");
    } catch (const Gzip::Failed&) {
        refuse(BackupProblem::damaged, DamagedNothingChanged);
    } catch (const JSONValue::ParseError&) {
        refuse(BackupProblem::damaged, DamagedNothingChanged);
    }
    if (contents.data->version > 1)
        refuse(BackupProblem::newerFormat, Newer);
    contents.summary = contents.data->summary();
    return contents;
}

std::string VaultBackup::hex(ByteView bytes)
{
    return platform::Text::asciiUppercased(platform::Crypto::hexLower(platform::Crypto::sha256(bytes)));
}

std::string VaultBackup::fileName(Timestamp at)
{
    const int64_t ticks = at.utcTicks() - Timestamp::unixEpochTicks;
    const int64_t seconds = ticks >= 0 ? ticks / Timestamp::ticksPerSecond
                                       : -((-ticks + Timestamp::ticksPerSecond - 1) / Timestamp::ticksPerSecond);
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&time, &local);
    return fmt::format("{}{:04}{:02}{:02}-{:02}{:02}{:02}{}", filePrefix, local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, fileExtension);
}

std::string VaultBackup::machineName()
{
    // The demonstration mode names a made-up computer, as it shows made-up hosts.
    if (auto cmdline = platform::Files::readText("/proc/self/cmdline")) {
        size_t start = 0;
        while (start < cmdline->size()) {
            const size_t end = cmdline->find('\0', start);
            if (cmdline->compare(start, (end == std::string::npos ? cmdline->size() : end) - start, "--demo") == 0)
                return "Demo computer";
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    // The name the person gave the computer (systemd's pretty host name), else the host name.
    std::ifstream info("/etc/machine-info");
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("PRETTY_HOSTNAME=", 0) != 0)
            continue;
        std::string value = line.substr(16);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty())
            return value;
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0])
        return firstLine(host);
    return "This computer";
}

std::filesystem::path VaultBackup::write(const std::filesystem::path& folder, ByteView bytes, Timestamp at)
{
    files::ensureFolder(folder);
    const std::string name = fileName(at);
    auto path = folder / name;
    const std::string stem = name.substr(0, name.size() - std::string_view(fileExtension).size());
    for (int n = 2; files::exists(path); ++n)
        path = folder / fmt::format("{}-{}{}", stem, n, fileExtension);
    auto part = path;
    part += ".part";
    if (int error = files::writeNewFile(part, bytes)) {
        ::unlink(part.c_str());
        files::fail("The backup could not be written to " + folder.string() + ".", part, error);
    }
    if (::rename(part.c_str(), path.c_str()) != 0)
        files::fail("The backup could not be written to " + folder.string() + ".", path, errno);
    if (int error = files::syncFolder(folder))
        files::fail("The backup in " + folder.string() + " could not be flushed to disk.", folder, error);
    return path;
}

} // namespace ostrel::vault

// The team cryptography's signatures, gzip and audit chain text. The gzip is the team's own
// zlib use and the chain text shares nothing with the vault's audit log: both are formats
// the administrators' side computes the same way.

#include "OstrelAppCore/Team/TeamCrypto.h"

#include "OstrelPlatform/Crypto.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

namespace ostrel::core::TeamCrypto {

using data::JSONObject;
using data::JSONValue;
namespace Crypto = platform::Crypto;

namespace {

constexpr size_t InflateWindow = 65536;

// Days since 1970-01-01 of a civil date, by eras of 400 years; months and days out of range
// roll over.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day)
{
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

std::string utcText(int64_t seconds, int64_t micros)
{
    const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const int64_t inDay = seconds - days * 86400;
    // civil from days
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}", year, month, day, inDay / 3600,
                       inDay / 60 % 60, inDay % 60, micros);
}

// Reads a fixed count of digits; false when they are not there.
bool digits(std::string_view text, size_t& at, size_t count, int64_t& value)
{
    if (text.size() - at < count)
        return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    at += count;
    return true;
}

bool literal(std::string_view text, size_t& at, char expected)
{
    if (at >= text.size() || text[at] != expected)
        return false;
    ++at;
    return true;
}

} // namespace

// ---- signatures ----

KeyPair generateSignKeyPair()
{
    const auto pair = Crypto::p256Generate();
    return {Crypto::base64(pair.spki), Crypto::base64(pair.pkcs8)};
}

std::string sign(std::string_view signPkcs8, std::string_view text)
{
    const auto der = fromBase64(signPkcs8);
    const auto signature = der ? Crypto::p256Sign(*der, asBytes(text)) : std::nullopt;
    if (!signature)
        throw TeamCryptoError("The signing key can't be read.");
    return Crypto::base64(*signature);
}

bool verifySignature(std::string_view signPublicSpki, std::string_view signedText, std::string_view signatureBase64)
{
    const auto signature = fromBase64(signatureBase64);
    if (!signature || signature->size() != 64)
        return false;
    const auto der = fromBase64(signPublicSpki);
    return der && Crypto::p256Verify(*der, asBytes(signedText), *signature);
}

std::string wipeSignedString(std::string_view id, std::string_view orgId, std::string_view targetUserId,
                             std::string_view targetDeviceId, std::string_view kind, std::string_view issuedAt,
                             std::string_view nonce)
{
    std::string out = "ostrel-cmd-v1";
    for (std::string_view line : {id, orgId, targetUserId, targetDeviceId, kind, issuedAt, nonce}) {
        out += '\n';
        out += line;
    }
    return out;
}

// ---- gzip ----

Bytes gzip(ByteView bytes)
{
    if (bytes.size() >= (uint64_t{1} << 32))
        return {};
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    Bytes out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32);
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    const size_t written = out.size() - stream.avail_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        return {};
    out.resize(written);
    return out;
}

Bytes gunzip(ByteView bytes, size_t limit)
{
    if (bytes.empty())
        throw TeamCryptoError("Not gzip.");
    z_stream stream{};
    if (inflateInit2(&stream, 31) != Z_OK)
        throw TeamCryptoError("Not gzip.");
    struct End {
        z_stream* stream;
        ~End() { inflateEnd(stream); }
    } end{&stream};
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(std::min<size_t>(bytes.size(), UINT32_MAX));
    Bytes out;
    Bytes window(InflateWindow);
    for (;;) {
        stream.next_out = window.data();
        stream.avail_out = static_cast<uInt>(window.size());
        const int result = inflate(&stream, Z_NO_FLUSH);
        out.insert(out.end(), window.data(), window.data() + (window.size() - stream.avail_out));
        if (out.size() > limit)
            throw TeamCryptoError("Not gzip, or too large.");
        if (result == Z_STREAM_END)
            return out;
        if (result != Z_OK)
            throw TeamCryptoError("Not gzip, or too large.");
    }
}

// ---- chain text ----

std::string sha256Hex(std::string_view text)
{
    return hex(Crypto::sha256(asBytes(text)));
}

std::string chainTime(std::string_view text)
{
    const auto fail = [&]() -> std::string { throw TeamCryptoError("Unreadable time: " + std::string(text)); };
    size_t at = 0;
    int64_t year, month, day, hour, minute, second;
    if (!digits(text, at, 4, year) || !literal(text, at, '-') || !digits(text, at, 2, month)
        || !literal(text, at, '-') || !digits(text, at, 2, day))
        return fail();
    if (at >= text.size() || (text[at] != 'T' && text[at] != ' '))
        return fail();
    ++at;
    if (!digits(text, at, 2, hour) || !literal(text, at, ':') || !digits(text, at, 2, minute)
        || !literal(text, at, ':') || !digits(text, at, 2, second))
        return fail();
    int64_t micros = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        size_t kept = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (kept < 6) {
                micros = micros * 10 + (text[at] - '0');
                ++kept;
            }
            ++at;
        }
        for (; kept < 6; ++kept)
            micros *= 10;
    }
    int64_t offsetMinutes = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int64_t sign = text[at] == '-' ? -1 : 1;
        ++at;
        int64_t hours = 0, minutes = 0;
        if (!digits(text, at, 2, hours))
            return fail();
        if (at < text.size() && text[at] == ':')
            ++at;
        if (text.size() - at >= 2 && !digits(text, at, 2, minutes))
            return fail();
        offsetMinutes = sign * (hours * 60 + minutes);
    }
    if (at != text.size())
        return fail();
    const int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second
                            - offsetMinutes * 60;
    return utcText(seconds, micros);
}

std::string chainTime(TeamDate date)
{
    const auto micros = static_cast<int64_t>(std::floor(secondsSinceEpoch(date) * 1e6));
    const int64_t seconds = micros >= 0 ? micros / 1'000'000 : (micros - 999'999) / 1'000'000;
    return utcText(seconds, micros - seconds * 1'000'000);
}

std::string jsonbString(std::string_view text)
{
    static const char* hexDigits = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += hexDigits[byte >> 4];
                out += hexDigits[byte & 0xf];
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string jsonbText(const JSONValue& value)
{
    switch (value.kind()) {
    case JSONValue::Kind::Bool:
        return *value.boolValue() ? "true" : "false";
    case JSONValue::Kind::Null:
        return "null";
    case JSONValue::Kind::Number:
        return std::string(*value.numberText());
    case JSONValue::Kind::String:
        return jsonbString(*value.stringValue());
    case JSONValue::Kind::Time:
        return jsonbString(value.timeValue()->jsonText());
    case JSONValue::Kind::Array: {
        std::string out = "[";
        const auto& elements = *value.arrayValue();
        for (size_t i = 0; i < elements.size(); ++i)
            out += (i ? ", " : "") + jsonbText(elements[i]);
        return out + "]";
    }
    case JSONValue::Kind::Object: {
        std::vector<const JSONObject::Member*> members;
        for (const auto& member : value.objectValue()->members)
            members.push_back(&member);
        std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
            if (a->key.size() != b->key.size())
                return a->key.size() < b->key.size();
            return std::memcmp(a->key.data(), b->key.data(), a->key.size()) < 0;
        });
        std::string out = "{";
        for (size_t i = 0; i < members.size(); ++i)
            out += (i ? ", " : "") + jsonbString(members[i]->key) + ": " + jsonbText(members[i]->value);
        return out + "}";
    }
    }
    return "null";
}

std::string chainPreimage(const data::Guid& org, const JSONObject& row)
{
    const JSONValue* meta = row.find("meta");
    const std::string metaText = !meta || meta->isNull() ? std::string() : jsonbText(*meta);
    const auto id = row.optStr("id"), origin = row.optStr("origin"), kind = row.optStr("kind");
    const auto occurredAt = row.optStr("occurredAt"), receivedAt = row.optStr("receivedAt");
    const auto sizeBytes = plainInteger(row.find("sizeBytes")), epoch = plainInteger(row.find("epoch"));
    if (!id || !origin || !kind || !occurredAt || !receivedAt || !sizeBytes || !epoch)
        throw TeamCryptoError("The row is incomplete.");
    const std::string occurred = chainTime(*occurredAt);
    const std::string received = chainTime(*receivedAt);
    const std::string fields[] = {row.str("prev"),
                                  org.description(),
                                  *id,
                                  *origin,
                                  row.str("userId"),
                                  row.str("deviceId"),
                                  occurred,
                                  received,
                                  *kind,
                                  std::to_string(*sizeBytes),
                                  std::to_string(*epoch),
                                  sha256Hex(row.str("payload")),
                                  metaText};
    std::string out;
    for (size_t i = 0; i < std::size(fields); ++i)
        out += (i ? "|" : "") + fields[i];
    return out;
}

std::string chainHash(const data::Guid& org, const JSONObject& row)
{
    return sha256Hex(chainPreimage(org, row));
}

std::optional<int64_t> plainInteger(const JSONValue* value)
{
    const auto text = value ? value->numberText() : std::nullopt;
    if (!text || text->empty())
        return std::nullopt;
    int64_t out = 0;
    const char* end = text->data() + text->size();
    const auto parsed = std::from_chars(text->data(), end, out);
    if (parsed.ec != std::errc() || parsed.ptr != end)
        return std::nullopt;
    return out;
}

} // namespace ostrel::core::TeamCrypto

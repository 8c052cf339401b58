#include "OstrelPairing/Contents.h"

#include "OstrelPairing/SecureRandom.h"
#include "OstrelPairing/TransferError.h"
#include "OstrelPairing/Wire.h"
#include "OstrelData/JSONValue.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"

#include <cmath>
#include <cstdlib>
#include <openssl/evp.h>
#include <cstring>
#include <limits>

namespace ostrel::pairing {

namespace {

[[noreturn]] void fail(TransferError error)
{
    throw TransferException(error);
}

void appendBytes(Bytes& out, const Bytes& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// What a sending vault holds at the top: "version" a number, the five lists arrays, clients
// objects. A member there of another type is no vault this system wrote and is refused, as a
// row that cannot be read is, never read as the version 1 or the empty list it is not.
void requireShape(const data::JSONObject& document)
{
    if (const data::JSONValue* version = document.find("version"); version && version->kind() != data::JSONValue::Kind::Number)
        fail(TransferError::badMessage);
    for (const char* name : {"clients", "folders", "snippets", "accounts", "favorites"})
        if (const data::JSONValue* value = document.find(name); value && !value->arrayValue())
            fail(TransferError::badMessage);
    if (const data::JSONValue* clients = document.find("clients"))
        for (const data::JSONValue& client : *clients->arrayValue())
            if (!client.objectValue())
                fail(TransferError::badMessage);
}

int64_t arrayLength(const data::JSONObject& document, std::string_view key)
{
    const data::JSONValue* value = document.find(key);
    return value ? static_cast<int64_t>(value->arrayValue()->size()) : 0;
}

// Clients other than the local shell.
int64_t clientCount(const data::JSONObject& document)
{
    const data::JSONValue* value = document.find("clients");
    if (!value)
        return 0;
    int64_t count = 0;
    for (const data::JSONValue& client : *value->arrayValue()) {
        const data::JSONValue* protocol = client.objectValue()->find("protocol");
        const bool local = protocol && protocol->kind() == data::JSONValue::Kind::String
            && protocol->stringValue() == "local";
        if (!local)
            ++count;
    }
    return count;
}

int64_t versionOf(const data::JSONObject& document)
{
    const data::JSONValue* value = document.find("version");
    if (!value)
        return 1;
    if (const auto integer = value->intValue())
        return *integer;
    const double number = value->doubleValue().value_or(1);
    if (!(std::fabs(number) < 9e18))
        return number > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(number);
}

} // namespace

Bytes ContentsMeta::toPayload() const
{
    Bytes out{0x01};
    out.reserve(payloadLength);
    appendBytes(out, Wire::be64(static_cast<uint64_t>(totalLength)));
    appendBytes(out, Wire::be32(static_cast<uint32_t>(chunkSize)));
    appendBytes(out, Wire::be32(static_cast<uint32_t>(chunkCount)));
    appendBytes(out, Wire::be32(static_cast<uint32_t>(itemCount)));
    appendBytes(out, sha256);
    return out;
}

ContentsMeta ContentsMeta::parse(ByteView payload)
{
    if (payload.size() != payloadLength || payload[0] != 0x01)
        fail(TransferError::badMessage);
    const uint64_t total = Wire::readBE64(payload.subspan(1));
    const uint64_t chunk = Wire::readBE32(payload.subspan(9));
    const uint64_t count = Wire::readBE32(payload.subspan(13));
    const uint64_t items = Wire::readBE32(payload.subspan(17));
    if (total > Wire::maxContents)
        fail(TransferError::tooLarge);
    if (chunk < 1 || chunk > Wire::maxChunkSize || items >= (1ull << 31) || total == 0
        || count != (total + chunk - 1) / chunk)
        fail(TransferError::badMessage);
    return {static_cast<int64_t>(total), static_cast<int64_t>(chunk), static_cast<int64_t>(count),
            static_cast<int64_t>(items), Bytes(payload.begin() + 21, payload.end())};
}

namespace Contents {

ContentsMeta meta(ByteView json, int64_t itemCount, int64_t chunkSize)
{
    const auto total = static_cast<int64_t>(json.size());
    return {total, chunkSize, (total + chunkSize - 1) / chunkSize, itemCount, platform::Crypto::sha256(json)};
}

Bytes chunkPayload(uint32_t index, ByteView data)
{
    Bytes out = Wire::be32(index);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes endPayload(uint32_t chunkCount, ByteView sha256)
{
    Bytes out = Wire::be32(chunkCount);
    out.insert(out.end(), sha256.begin(), sha256.end());
    return out;
}

Inspection inspect(ByteView json)
{
    // Only the members looked at are built: the rest of a large vault (history, audit) is read
    // and checked but never held, so the first look costs little beside the document itself.
    static const data::JSONValue::MemberFilter looked = [](std::string_view key) {
        for (const char* name : {"version", "clients", "folders", "snippets", "accounts", "favorites"})
            if (platform::Text::equalsCaseInsensitive(key, name))
                return true;
        return false;
    };
    data::JSONValue document;
    try {
        document = data::JSONValue::parse(json, looked);
    } catch (const data::JSONValue::ParseError&) {
        fail(TransferError::badMessage);
    }
    const data::JSONObject* object = document.objectValue();
    if (!object)
        fail(TransferError::badMessage);
    requireShape(*object);
    const int64_t version = versionOf(*object);
    if (version > 1)
        fail(TransferError::newerVault);
    const int64_t items = clientCount(*object) + arrayLength(*object, "folders") + arrayLength(*object, "snippets")
        + arrayLength(*object, "accounts") + arrayLength(*object, "favorites");
    return {version, items};
}

void Assembler::Digest::operator()(evp_md_ctx_st* ctx) const
{
    EVP_MD_CTX_free(ctx);
}

Assembler::Assembler(ContentsMeta meta)
    : m_buffer(static_cast<size_t>(meta.totalLength)), m_meta(std::move(meta)), m_digest(EVP_MD_CTX_new())
{
    if (!m_digest || EVP_DigestInit_ex(m_digest.get(), EVP_sha256(), nullptr) != 1)
        std::abort();   // out of memory: nothing sensible can go on
}

Assembler::~Assembler()
{
    wipe();
}

void Assembler::add(ByteView payload)
{
    if (payload.size() < 5 || m_next >= m_meta.chunkCount)
        fail(TransferError::badMessage);
    if (Wire::readBE32(payload) != static_cast<uint64_t>(m_next))
        fail(TransferError::integrity);
    const int64_t expected = m_next == m_meta.chunkCount - 1 ? m_meta.totalLength - m_next * m_meta.chunkSize
                                                            : m_meta.chunkSize;
    if (static_cast<int64_t>(payload.size()) - 4 != expected)
        fail(TransferError::badMessage);
    std::memcpy(m_buffer.data() + m_next * m_meta.chunkSize, payload.data() + 4, static_cast<size_t>(expected));
    EVP_DigestUpdate(m_digest.get(), payload.data() + 4, static_cast<size_t>(expected));
    ++m_next;
    m_received += expected;
}

Bytes Assembler::finish(ByteView endPayload)
{
    if (endPayload.size() != 36 || m_next != m_meta.chunkCount || Wire::readBE32(endPayload) != static_cast<uint64_t>(m_next))
        fail(TransferError::integrity);
    Bytes digest(32);
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_digest.get(), digest.data(), &length);
    if (!Wire::constantTimeEquals(digest, m_meta.sha256) || !Wire::constantTimeEquals(digest, endPayload.subspan(4)))
        fail(TransferError::integrity);
    return std::move(m_buffer);
}

void Assembler::wipe()
{
    SecureRandom::wipe(m_buffer);
}

} // namespace Contents

} // namespace ostrel::pairing

#include "OstrelPairing/SecureChannel.h"

#include "OstrelPairing/SecureRandom.h"
#include "OstrelPairing/TransferError.h"
#include "OstrelPairing/Wire.h"

#include <cstdlib>
#include <cstring>
#include <sodium.h>

namespace ostrel::pairing {

namespace {

constexpr size_t TagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(TagBytes == 16);

void makeNonce(uint64_t counter, uint8_t (&nonce)[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES])
{
    std::memset(nonce, 0, sizeof nonce);
    for (int i = 23; i >= 16; --i, counter >>= 8)
        nonce[i] = static_cast<uint8_t>(counter);
}

void checkKey(ByteView key)
{
    SecureRandom::prepare();
    if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES)
        std::abort();   // keys come from the key schedule; another length is a programming error
}

// Seals `plaintextLength` bytes at `at` in place; `at` has room for the tag after them, and the
// associated data is the 4-byte big-endian ciphertext length.
void sealInPlace(ByteView key, uint64_t counter, uint8_t* at, size_t plaintextLength)
{
    checkKey(key);
    const Bytes aad = Wire::be32(static_cast<uint32_t>(plaintextLength + TagBytes));
    uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    makeNonce(counter, nonce);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(at, &written, at, plaintextLength, aad.data(), aad.size(), nullptr,
                                               nonce, key.data());
}

} // namespace

SecureChannel::SecureChannel(std::shared_ptr<ByteStream> stream, ByteView sendKey, ByteView receiveKey)
    : m_stream(std::move(stream)), m_sendKey(sendKey.begin(), sendKey.end()),
      m_receiveKey(receiveKey.begin(), receiveKey.end())
{
    checkKey(m_sendKey);
    checkKey(m_receiveKey);
}

SecureChannel::~SecureChannel()
{
    SecureRandom::wipe(m_sendKey);
    SecureRandom::wipe(m_receiveKey);
}

Bytes SecureChannel::seal(ByteView key, uint64_t counter, uint8_t type, ByteView payload)
{
    Bytes out(payload.size() + 1 + TagBytes);
    out[0] = type;
    if (!payload.empty())
        std::memcpy(out.data() + 1, payload.data(), payload.size());
    sealInPlace(key, counter, out.data(), payload.size() + 1);
    return out;
}

SecureChannel::Opened SecureChannel::open(ByteView key, uint64_t counter, Bytes body)
{
    checkKey(key);
    if (body.size() < 1 + TagBytes)
        throw TransferException(TransferError::integrity);
    const Bytes aad = Wire::be32(static_cast<uint32_t>(body.size()));
    uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    makeNonce(counter, nonce);
    unsigned long long length = 0;
    const int opened = crypto_aead_xchacha20poly1305_ietf_decrypt(body.data(), &length, nullptr, body.data(),
                                                                  body.size(), aad.data(), aad.size(), nonce,
                                                                  key.data());
    if (opened != 0 || length == 0) {
        SecureRandom::wipe(body);
        throw TransferException(TransferError::integrity);
    }
    // The buffer becomes the payload: the type byte is moved out and the byte left over at
    // the end is zeroed before the length shrinks, so no stray plaintext stays behind.
    Opened result{body[0], {}};
    std::memmove(body.data(), body.data() + 1, length - 1);
    std::memset(body.data() + length - 1, 0, body.size() - (length - 1));
    body.resize(length - 1);
    result.payload = std::move(body);
    return result;
}

void SecureChannel::send(uint8_t type, ByteView payload, const platform::CancelToken& cancel)
{
    send(type, payload, {}, cancel);
}

void SecureChannel::send(uint8_t type, ByteView head, ByteView tail, const platform::CancelToken& cancel)
{
    uint64_t counter;
    {
        std::lock_guard lock(m_mutex);
        counter = m_sent++;
    }
    const size_t plaintext = head.size() + tail.size() + 1;
    Bytes frame = Wire::be32(static_cast<uint32_t>(plaintext + TagBytes));
    frame.resize(4 + plaintext + TagBytes);
    frame[4] = type;
    if (!head.empty())
        std::memcpy(frame.data() + 5, head.data(), head.size());
    if (!tail.empty())
        std::memcpy(frame.data() + 5 + head.size(), tail.data(), tail.size());
    sealInPlace(m_sendKey, counter, frame.data() + 4, plaintext);
    m_stream->write(frame, cancel);
}

SecureChannel::Opened SecureChannel::receive(const platform::CancelToken& cancel)
{
    Bytes body = Wire::readBody(*m_stream, Wire::maxFrameBody, cancel);
    Wire::throwIfErr(body);
    if (body.size() <= TagBytes)
        throw TransferException(TransferError::badMessage);
    uint64_t counter;
    {
        std::lock_guard lock(m_mutex);
        counter = m_received++;
    }
    return open(m_receiveKey, counter, std::move(body));
}

uint64_t SecureChannel::sentCount()
{
    std::lock_guard lock(m_mutex);
    return m_sent;
}

uint64_t SecureChannel::receivedCount()
{
    std::lock_guard lock(m_mutex);
    return m_received;
}

} // namespace ostrel::pairing

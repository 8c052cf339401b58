// The pairing side of the link: pairing windows, the pass over this computer's pairing
// requests, the person's answer, and unpairing from here.

#include "OstrelPhoneControl/PhoneLink.h"

#include "OstrelPhoneControl/PhoneErrors.h"
#include "OstrelPhoneControl/PhoneMessages.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"

namespace ostrel::phonecontrol {

using data::JSONValue;
using platform::CancelToken;

void PairingWindow::close()
{
    bool was;
    {
        std::lock_guard lock(m_lock);
        was = std::exchange(m_closed, true);
    }
    if (!was && m_onClose)
        m_onClose();
}

std::shared_ptr<PairingWindow> PhoneLink::openPairingWindow()
{
    {
        std::lock_guard lock(m_lock);
        ++m_pairingWindows;
        m_unavailable = false;
    }
    kick();
    return std::make_shared<PairingWindow>([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self)
            return;
        std::lock_guard lock(self->m_lock);
        // The last window to close forgets every offer.
        if (--self->m_pairingWindows == 0)
            self->m_offers.clear();
    });
}

int64_t PhoneLink::pairingWindowCount()
{
    std::lock_guard lock(m_lock);
    return m_pairingWindows;
}

void PhoneLink::pairRequestsRound(const CancelToken& cancel)
{
    cancel.throwIfCancelled();
    std::vector<PairRequest> requests;
    try {
        requests = m_relay->pairRequests(m_deviceId);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& error) {
        failed(error);
        return;
    }
    {
        std::lock_guard lock(m_lock);
        m_unavailable = false;
    }
    const PhoneTime now = m_now();
    for (const auto& request : requests) {
        if (request.pcDeviceId != m_deviceId || !(request.expiresAt > now))
            continue;
        std::optional<Offer> existing;
        {
            std::lock_guard lock(m_lock);
            if (const auto found = m_offers.find(request.id); found != m_offers.end())
                existing = found->second;
        }
        if (existing) {
            // An offer written in an earlier pass that was never shown.
            if (!existing->shown && request.status == "offered"
                && request.pcPub == platform::Crypto::base64(existing->pub))
                show(request.id);
            continue;
        }
        const auto phoneKey = platform::Crypto::fromBase64(request.phonePub);
        if (request.status != "pending" || !phoneKey || phoneKey->size() != PhoneCrypto::keySize)
            continue;
        Offer offer;
        offer.priv = m_random->bytes(PhoneCrypto::keySize);
        try {
            offer.pub = PhoneCrypto::publicKey(offer.priv);
        } catch (const PhoneCryptoError&) {
            continue;
        }
        offer.request = request;
        const std::string pub = platform::Crypto::base64(offer.pub);
        {
            std::lock_guard lock(m_lock);
            m_offers[request.id] = std::move(offer);
        }
        bool offered;
        try {
            cancel.throwIfCancelled();
            offered = m_relay->offer(request.id, pub);
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception& error) {
            failed(error);
            std::lock_guard lock(m_lock);
            m_offers.erase(request.id);
            continue;
        }
        if (offered) {
            show(request.id);
        } else {
            // No longer pending: another computer offered first, or the phone gave up.
            std::lock_guard lock(m_lock);
            m_offers.erase(request.id);
        }
    }
}

void PhoneLink::show(const Uuid& requestId)
{
    Offer offer;
    {
        std::lock_guard lock(m_lock);
        const auto found = m_offers.find(requestId);
        if (found == m_offers.end())
            return;
        found->second.shown = true;
        offer = found->second;
    }
    PairKeys keys;
    try {
        const auto phoneKey = platform::Crypto::fromBase64(offer.request.phonePub);
        if (!phoneKey)
            throw PhoneCryptoError(PhoneCryptoError::badKey);
        keys = PhoneCrypto::fromShared(requestId, PhoneCrypto::shared(offer.priv, *phoneKey), *phoneKey, offer.pub);
    } catch (const PhoneCryptoError&) {
        std::lock_guard lock(m_lock);
        m_offers.erase(requestId);
        return;
    }
    log("a phone asked to pair");
    if (const auto requested = callbacks().pairingRequested)
        requested(PairingOffer{requestId, offer.request.phoneDeviceId, clean(offer.request.phoneName, 64),
                               clean(offer.request.phoneInfo, 120), keys.sas, offer.request.expiresAt});
}

std::optional<PhoneLink::Offer> PhoneLink::takeOffer(const Uuid& requestId)
{
    std::lock_guard lock(m_lock);
    const auto found = m_offers.find(requestId);
    if (found == m_offers.end())
        return std::nullopt;
    Offer offer = std::move(found->second);
    m_offers.erase(found);
    return offer;
}

bool PhoneLink::allowPairing(const Uuid& requestId)
{
    const auto offer = takeOffer(requestId);
    if (!offer)
        return false;
    const PairRequest& request = offer->request;
    if (!(request.expiresAt > m_now())) {
        log("a pairing ran out before it was allowed");
        return false;
    }
    PairKeys keys;
    try {
        const auto phoneKey = platform::Crypto::fromBase64(request.phonePub);
        if (!phoneKey)
            return false;
        keys = PhoneCrypto::fromShared(requestId, PhoneCrypto::shared(offer->priv, *phoneKey), *phoneKey, offer->pub);
    } catch (const PhoneCryptoError&) {
        return false;
    }
    const std::string name = clean(request.phoneName, 64);
    const std::string info = clean(request.phoneInfo, 120);
    try {
        m_relay->addPair(requestId, m_deviceId, request.phoneDeviceId, m_pcName, name);
    } catch (const std::exception& error) {
        failed(error);
        return false;
    }
    PhonePair pair;
    pair.pairId = requestId;
    pair.peerDeviceId = request.phoneDeviceId;
    pair.peerName = name;
    pair.peerInfo = info;
    pair.peerPublic = request.phonePub;
    pair.myPrivate = platform::Crypto::base64(offer->priv);
    pair.myPublic = platform::Crypto::base64(offer->pub);
    pair.created = PairRegistry::iso(m_now());
    pair.pcDeviceId = m_deviceId;
    m_pairs->add(pair);
    try {
        m_relay->answerRequest(requestId, "allowed", PhoneCrypto::hex(keys.confirm));
    } catch (const std::exception& error) {
        failed(error);
        // The phone never learnt of the pair, so it is not kept here either.
        m_pairs->remove(requestId);
        return false;
    }
    log("paired a phone");
    audit("phone.pair", name, *JSONValue::obj({{"info", info}}).objectValue());
    pairsChanged();
    kick();
    return true;
}

void PhoneLink::denyPairing(const Uuid& requestId)
{
    if (takeOffer(requestId))
        answerDenied(requestId);
}

void PhoneLink::refusePairing(const Uuid& requestId)
{
    if (takeOffer(requestId))
        track([self = shared_from_this(), requestId] { self->answerDenied(requestId); });
}

void PhoneLink::answerDenied(const Uuid& requestId)
{
    try {
        m_relay->answerRequest(requestId, "denied", std::nullopt);
    } catch (const std::exception& error) {
        failed(error);
    }
    log("a pairing was cancelled on the PC");
}

void PhoneLink::unpair(const Uuid& pairId)
{
    const auto pair = m_pairs->find(pairId);
    if (!pair)
        return;
    send(*pair, PhoneMessages::unpair(newId(), m_now()));
    try {
        m_relay->revokePair(pairId);
    } catch (const std::exception& error) {
        failed(error);
    }
    m_pairs->remove(pairId);
    log("unpaired a phone");
    audit("phone.unpair", pair->peerName, *JSONValue::obj({{"by", "pc"}}).objectValue());
    pairsChanged();
}

std::string PhoneLink::clean(const std::optional<std::string>& text, size_t limit)
{
    if (!text)
        return {};
    // Control characters (general category Cc: U+0000-001F and U+007F-009F) go; the rest stays.
    const std::string valid = platform::Text::repairUtf8(*text);
    std::string kept;
    kept.reserve(valid.size());
    for (size_t i = 0; i < valid.size(); ++i) {
        const auto byte = static_cast<unsigned char>(valid[i]);
        if (byte < 0x20 || byte == 0x7f)
            continue;
        if (byte == 0xc2 && i + 1 < valid.size()) {
            const auto next = static_cast<unsigned char>(valid[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                ++i;
                continue;
            }
        }
        kept.push_back(valid[i]);
    }
    return platform::Text::prefixGraphemes(platform::Text::trimWhitespaceAndNewlines(kept), limit);
}

} // namespace ostrel::phonecontrol

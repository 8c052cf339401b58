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
        // The last window to close forgets every offer, and every request it read.
        if (--self->m_pairingWindows == 0) {
            self->m_offers.clear();
            self->m_firstRead.clear();
            self->m_turnedAway.clear();
        }
    });
}

int64_t PhoneLink::pairingWindowCount()
{
    std::lock_guard lock(m_lock);
    return m_pairingWindows;
}

namespace {

constexpr int64_t CommitVersion = 2;

std::optional<Bytes> exactly32(const std::optional<std::string>& base64)
{
    auto bytes = base64 ? platform::Crypto::fromBase64(*base64) : std::nullopt;
    if (!bytes || bytes->size() != PhoneCrypto::keySize)
        return std::nullopt;
    return bytes;
}

} // namespace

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
    uint64_t round;
    {
        std::lock_guard lock(m_lock);
        m_unavailable = false;
        round = ++m_pairRounds;
    }
    // Whatever the relay hands over, only the newest few are looked at in one round, so a
    // flood of rows costs a bounded number of writes.
    if (requests.size() > PhoneRelay::requestLimit)
        requests.erase(requests.begin(), requests.end() - static_cast<std::ptrdiff_t>(PhoneRelay::requestLimit));
    const PhoneTime now = m_now();
    for (const auto& request : requests) {
        if (request.pcDeviceId != m_deviceId)
            continue;
        const PhoneTime lapses = lapseOf(request, now);
        if (!(lapses > now))
            continue;
        std::optional<Offer> existing;
        bool turnedAway;
        {
            std::lock_guard lock(m_lock);
            turnedAway = m_turnedAway.count(request.id) > 0;
            if (const auto found = m_offers.find(request.id); found != m_offers.end())
                existing = found->second;
        }
        if (turnedAway)
            continue;
        if (existing) {
            // Revealed once, and only after the phone gave its key and nonce over this
            // computer's own commitment.
            if (!existing->revealed && request.status == "keyed" && request.pcCommit == existing->commit)
                reveal(request, round, cancel);
            continue;
        }
        if (request.status != "pending")
            continue;
        if (m_pairs->find(request.id)) {
            // Allowed, it would put new keys under a pair that exists.
            turnAway(request, "refused a pairing request with the id of a paired phone");
            audit("phone.refuse", clean(request.phoneName, 64),
                  *JSONValue::obj({{"reason", "already paired"}}).objectValue());
            continue;
        }
        if (!request.pairingVersion || *request.pairingVersion < CommitVersion) {
            turnAway(request, "refused a phone that pairs in the older way");
            if (const auto refused = callbacks().pairingRefused)
                refused(olderPhoneText);
            continue;
        }
        if (*request.pairingVersion == CommitVersion)
            commitTo(request, lapses, cancel);
    }
}

PhoneTime PhoneLink::lapseOf(const PairRequest& request, PhoneTime now)
{
    std::lock_guard lock(m_lock);
    const PhoneTime first = m_firstRead.try_emplace(request.id, now).first->second;
    return std::min(request.expiresAt, first + std::chrono::duration_cast<PhoneTime::duration>(pairingLife));
}

void PhoneLink::turnAway(const PairRequest& request, const std::string& line)
{
    {
        std::lock_guard lock(m_lock);
        m_turnedAway.insert(request.id);
    }
    try {
        m_relay->answerRequest(request.id, "denied", std::nullopt);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& error) {
        failed(error);
    }
    log(line);
}

void PhoneLink::commitTo(const PairRequest& request, PhoneTime lapses, const CancelToken& cancel)
{
    Offer offer;
    offer.priv = m_random->bytes(PhoneCrypto::keySize);
    try {
        offer.pub = PhoneCrypto::publicKey(offer.priv);
    } catch (const PhoneCryptoError&) {
        return;
    }
    offer.nonce = m_random->bytes(PhoneCrypto::nonceSize);
    if (offer.nonce.size() != PhoneCrypto::nonceSize)
        return;
    offer.commit = PhoneCrypto::hex(PhoneCrypto::commitment(request.id, offer.pub, offer.nonce));
    // Kept as the sheet shows them: the row's own texts may be as long as the relay's answer.
    offer.request = request;
    offer.request.phoneName = clean(request.phoneName, 64);
    offer.request.phoneInfo = clean(request.phoneInfo, 120);
    offer.lapses = lapses;
    const std::string commit = offer.commit;
    {
        std::lock_guard lock(m_lock);
        m_offers[request.id] = std::move(offer);
    }
    bool taken = false;
    try {
        cancel.throwIfCancelled();
        taken = m_relay->commit(request.id, commit);
    } catch (const CancelledError&) {
        std::lock_guard lock(m_lock);
        m_offers.erase(request.id);
        throw;
    } catch (const std::exception& error) {
        failed(error);
    }
    // Not taken: no longer pending (another computer was first, or the phone gave up).
    if (!taken) {
        std::lock_guard lock(m_lock);
        m_offers.erase(request.id);
    }
}

void PhoneLink::reveal(const PairRequest& request, uint64_t round, const CancelToken& cancel)
{
    const auto forget = [&] {
        std::lock_guard lock(m_lock);
        m_offers.erase(request.id);
    };
    Offer offer;
    {
        std::lock_guard lock(m_lock);
        const auto found = m_offers.find(request.id);
        if (found == m_offers.end() || found->second.revealed)
            return;
        offer = found->second;
    }
    const auto phonePub = exactly32(request.phonePub);
    const auto phoneNonce = exactly32(request.phoneNonce);
    if (!phonePub || !phoneNonce)
        return forget();
    try {
        // A key that gives no usable secret is refused here, before anything is shown.
        PhoneCrypto::fromShared(request.id, PhoneCrypto::shared(offer.priv, *phonePub), *phonePub, offer.pub);
    } catch (const PhoneCryptoError&) {
        return forget();
    }
    offer.revealed = true;
    offer.phonePub = *phonePub;
    offer.phoneNonce = *phoneNonce;
    offer.sas = PhoneCrypto::pairingNumber(request.id, *phonePub, offer.pub, *phoneNonce, offer.nonce);
    {
        // The person's answer may have taken the offer meanwhile; then it stays gone.
        std::lock_guard lock(m_lock);
        const auto found = m_offers.find(request.id);
        if (found == m_offers.end() || found->second.revealed)
            return;
        found->second = offer;
    }
    try {
        cancel.throwIfCancelled();
        if (!m_relay->offer(request.id, platform::Crypto::base64(offer.pub), platform::Crypto::base64(offer.nonce)))
            log("a pairing request changed before this computer's key reached it");
    } catch (const CancelledError&) {
        std::lock_guard lock(m_lock);
        m_offers.erase(request.id);
        throw;
    } catch (const std::exception& error) {
        failed(error);
    }
    // Shown whatever the relay answered: it has seen the key and nonce, so it knows the number,
    // and showing only the numbers it let through would let it pick among many requests.
    log("a phone asked to pair");
    if (const auto requested = callbacks().pairingRequested)
        requested(PairingOffer{request.id, offer.request.phoneDeviceId, clean(offer.request.phoneName, 64),
                               clean(offer.request.phoneInfo, 120), offer.sas, offer.lapses, round});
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
    if (!offer || !offer->revealed)
        return false;
    const PairRequest& request = offer->request;
    if (!(offer->lapses > m_now())) {
        log("a pairing ran out before it was allowed");
        return false;
    }
    // A pair made meanwhile under the same id keeps its keys.
    if (m_pairs->find(requestId))
        return false;
    PairKeys keys;
    try {
        keys = PhoneCrypto::fromShared(requestId, PhoneCrypto::shared(offer->priv, offer->phonePub), offer->phonePub,
                                       offer->pub);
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
    pair.peerPublic = platform::Crypto::base64(offer->phonePub);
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
        removePair(requestId);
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
    removePair(pairId);
    log("unpaired a phone");
    audit("phone.unpair", pair->peerName, *JSONValue::obj({{"by", "pc"}}).objectValue());
    pairsChanged();
}

std::string PhoneLink::clean(const std::optional<std::string>& text, size_t limit)
{
    if (!text)
        return {};
    // A character may carry any number of marks, so the characters are counted within a bound
    // of bytes too (at a character's first byte): one letter under a million accents is one
    // character.
    std::string_view within(*text);
    if (const size_t most = limit * 32; within.size() > most) {
        size_t cut = most;
        while (cut > 0 && (static_cast<unsigned char>(within[cut]) & 0xc0) == 0x80)
            --cut;
        within = within.substr(0, cut);
    }
    // Control characters (general category Cc: U+0000-001F and U+007F-009F) go; the rest stays.
    const std::string valid = platform::Text::repairUtf8(within);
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

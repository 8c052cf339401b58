#include "OstrelAppCore/Phone/PhonePreview.h"

#include "OstrelAppCore/Phone/PhoneControlService.h"
#include "OstrelPhoneControl/PhoneCrypto.h"
#include "OstrelPhoneControl/PhoneErrors.h"
#include "OstrelPlatform/Crypto.h"

namespace ostrel::core {

namespace {

std::string publicText(const Bytes& privateKey)
{
    try {
        return platform::Crypto::base64(phonecontrol::PhoneCrypto::publicKey(privateKey));
    } catch (const phonecontrol::PhoneCryptoError&) {
        return {};
    }
}

phonecontrol::PhonePair madeUp(std::string name, std::string info, phonecontrol::PhoneTime created,
                               phonecontrol::PhoneTime seen, bool askAllowed)
{
    phonecontrol::SystemPhoneRandom random;
    const Bytes mine = random.bytes(phonecontrol::PhoneCrypto::keySize);
    phonecontrol::PhonePair pair;
    pair.pairId = random.uuid();
    pair.peerDeviceId = random.uuid();
    pair.peerName = std::move(name);
    pair.peerInfo = std::move(info);
    pair.peerPublic = publicText(random.bytes(phonecontrol::PhoneCrypto::keySize));
    pair.myPrivate = platform::Crypto::base64(mine);
    pair.myPublic = publicText(mine);
    pair.created = phonecontrol::PairRegistry::iso(created);
    pair.lastSeen = phonecontrol::PairRegistry::iso(seen);
    pair.askAllowed = askAllowed;
    return pair;
}

} // namespace

void PhonePreview::seed(PhoneControlService& service, phonecontrol::PhoneTime now)
{
    using std::chrono::seconds;
    service.store().set(PhoneControlService::enabledSetting, "on");
    auto& pairs = service.link().pairs();
    pairs.add(madeUp("Pixel 8", "Google Pixel 8 · on the home Wi-Fi", now - seconds(259'200), now - seconds(1'260), true));
    pairs.add(madeUp("Work phone", "Samsung Galaxy S23 · on the mobile network", now - seconds(1'036'800),
                     now - seconds(5'040), false));
}

} // namespace ostrel::core

#pragma once
// A phone relay that stores nothing, for drawing the phone-control screens without the hosted
// backend: every operation completes at once without error, reads give empty lists and a
// commitment or offer is never taken.

#include "OstrelPhoneControl/PhoneRelay.h"

namespace ostrel::core {

class PreviewRelay final : public phonecontrol::PhoneRelay {
public:
    using Uuid = phonecontrol::Uuid;
    using PhoneDirection = phonecontrol::PhoneDirection;

    void send(const Uuid&, PhoneDirection, uint64_t, const std::string&) override {}
    std::vector<phonecontrol::RelayMessage> receive(const Uuid&, PhoneDirection, int64_t) override { return {}; }
    void deleteMessage(int64_t) override {}
    std::vector<phonecontrol::PairRequest> pairRequests(const Uuid&) override { return {}; }
    bool commit(const Uuid&, const std::string&) override { return false; }
    bool offer(const Uuid&, const std::string&, const std::string&) override { return false; }
    void answerRequest(const Uuid&, const std::string&, const std::optional<std::string>&) override {}
    void addPair(const Uuid&, const Uuid&, const Uuid&, const std::string&, const std::string&) override {}
    void revokePair(const Uuid&) override {}
    std::vector<phonecontrol::PairRow> pairs(const Uuid&) override { return {}; }
};

} // namespace ostrel::core

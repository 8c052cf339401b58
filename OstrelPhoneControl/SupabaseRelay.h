#pragma once
// The phone relay over the hosted backend's REST tables: each operation is exactly one
// request through the signed-in backend client, with its filters built only from typed
// identifiers and integers. No retry, no cache, no timer: time limits and the access token
// are the client's. A backend that has no such table (404, or the codes "PGRST205" and
// "42P01") gives RelayUnavailableError; every other failure passes unchanged.

#include "OstrelPhoneControl/PhoneRelay.h"

#include "OstrelData/JSONValue.h"
#include "OstrelData/SupabaseError.h"

#include <exception>
#include <functional>
#include <memory>

namespace ostrel::data {
class SupabaseClient;
}

namespace ostrel::phonecontrol {

class SupabaseRelay final : public PhoneRelay {
public:
    // `now` dates the read of pairing requests: only those not yet run out are asked for.
    explicit SupabaseRelay(std::shared_ptr<data::SupabaseClient> db,
                           std::function<PhoneTime()> now = [] { return PhoneClock::now(); });

    void send(const Uuid& pairId, PhoneDirection dir, uint64_t counter, const std::string& sealedBase64) override;
    std::vector<RelayMessage> receive(const Uuid& pairId, PhoneDirection dir, int64_t after) override;
    void deleteMessage(int64_t id) override;
    std::vector<PairRequest> pairRequests(const Uuid& pcDeviceId) override;
    bool commit(const Uuid& requestId, const std::string& pcCommit) override;
    bool offer(const Uuid& requestId, const std::string& pcPub, const std::string& pcNonce) override;
    void answerRequest(const Uuid& requestId, const std::string& status,
                       const std::optional<std::string>& confirmHex) override;
    void addPair(const Uuid& pairId, const Uuid& pcDeviceId, const Uuid& phoneDeviceId, const std::string& pcName,
                 const std::string& phoneName) override;
    void revokePair(const Uuid& pairId) override;
    std::vector<PairRow> pairs(const Uuid& pcDeviceId) override;

    // The row readers: nothing for a row that lacks a member or holds it in the wrong form.
    static std::optional<RelayMessage> message(const data::JSONValue& row);
    static std::optional<PairRequest> request(const data::JSONValue& row);
    static std::optional<PairRow> pair(const data::JSONValue& row);

    // Runs one request and maps its failure as described above.
    template <class F> static auto guarded(F&& request) -> decltype(request());

private:
    // Status 404 first, then exactly one of the two codes.
    static bool isUnavailable(const data::SupabaseError& error);

    const std::shared_ptr<data::SupabaseClient> m_db;
    const std::function<PhoneTime()> m_now;
};

template <class F> auto SupabaseRelay::guarded(F&& request) -> decltype(request())
{
    try {
        return request();
    } catch (const data::SupabaseError& error) {
        if (isUnavailable(error))
            throw RelayUnavailableError();
        throw;
    }
}

} // namespace ostrel::phonecontrol

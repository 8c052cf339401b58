#pragma once
// The organisation this computer governs a person by, kept in its local store beside the
// policies it holds. The backend stamps which organisation the person chose last, but its
// operator can stamp another one, or a made-up organisation that sets nothing. So the sign-in
// keeps opening the organisation whose policy this computer held, or the one the person made
// or joined in this app here, until the person makes or joins another here or leaves it, or
// a signed wipe removes its policy here.

#include "OstrelData/Guid.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::security {
class LocalStore;
}

namespace ostrel::core {

class GoverningOrg {
public:
    enum class Hold : uint8_t {
        // Its policy is held here: it governs, from the cache, even without its membership.
        Policy,
        // The person made or joined it here: it opens while its membership is there.
        Choice,
    };
    struct Holding {
        data::Guid org;
        Hold hold;
    };

    // "team-org-<user>" with the id compact; a team blob, so a sign-out keeps it.
    static std::string blobName(const data::Guid& userId);
    // The organisation that holds the person here: the recorded one while this computer holds
    // its policy or the person chose it here; without a record (none was kept before), the
    // held organisation fetched last. None otherwise: the backend's choice is taken.
    static std::optional<Holding> holding(security::LocalStore& store, const data::Guid& userId);
    // The person made or joined `orgId` in this app here.
    static void chose(security::LocalStore& store, const data::Guid& userId, const data::Guid& orgId);
    // The sign-in opened `orgId`; a choice of it stays one.
    static void opened(security::LocalStore& store, const data::Guid& userId, const data::Guid& orgId);
    // The person left `orgId`: a choice of it holds no more (its policy goes with forget()).
    static void left(security::LocalStore& store, const data::Guid& userId, const data::Guid& orgId);
};

} // namespace ostrel::core

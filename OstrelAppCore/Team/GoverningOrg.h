#pragma once
// The organisation this computer governs a person by, kept in its local store beside the
// policies it holds. The backend stamps which organisation the person chose last, but its
// operator can stamp another one, or a made-up organisation that sets nothing. So once this
// computer held the recorded organisation's policy, the sign-in keeps opening it until the
// person makes or joins another in this app here (which records that one), leaves it
// (TeamPolicyService::forget), or a signed wipe removes its policy here.

#include "OstrelData/Guid.h"

#include <optional>
#include <string>

namespace ostrel::security {
class LocalStore;
}

namespace ostrel::core {

class GoverningOrg {
public:
    // "team-org-<user>" with the id compact; a team blob, so a sign-out keeps it.
    static std::string blobName(const data::Guid& userId);
    // The organisation that holds the person here: the recorded one while this computer holds
    // its policy; without a record (none was kept before), the held organisation fetched last.
    // None otherwise, and the backend's choice is taken: an organisation that sets nothing
    // leaves the person unmanaged.
    static std::optional<data::Guid> holding(security::LocalStore& store, const data::Guid& userId);
    // `orgId` governs from now: the person made or joined it in this app here, or the sign-in
    // opened it with nothing else holding. Best effort: a record that could not be written
    // leaves the held policies to say.
    static void record(security::LocalStore& store, const data::Guid& userId, const data::Guid& orgId);
};

} // namespace ostrel::core

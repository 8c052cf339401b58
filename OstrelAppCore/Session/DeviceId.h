#pragma once
// This computer's device id: one random UUID made on first use and kept in the local store's
// "device-id" blob, which sign-out keeps. The phones address it when they pair and the team
// feature reports it, so both read it here.

#include "OstrelData/Guid.h"

namespace ostrel::security {
class LocalStore;
}

namespace ostrel::core {

namespace DeviceId {
    inline constexpr const char* blob = "device-id";
    // The stored id, or a new one stored now (a blob that does not read as a UUID is replaced).
    // Throws security::LocalKeyUnavailable, leaving the stored blob as it was, when the
    // keyring gives no key, or the blob is there but does not open under the key this start
    // has: an id that could not be kept would change at every start. (One sealed under a key
    // gone for good is set aside by the store when it makes the new key, so a new id is made.)
    data::Guid thisComputer(security::LocalStore& store);
} // namespace DeviceId

} // namespace ostrel::core

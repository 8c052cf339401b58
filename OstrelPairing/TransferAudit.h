#pragma once
// The record one side of a vault copy between computers keeps of it, for the local audit log.

#include <chrono>
#include <cstdint>
#include <string>

namespace ostrel::pairing {

struct TransferAudit {
    static constexpr const char* completed = "completed";
    static constexpr const char* declined = "declined";
    static constexpr const char* failed = "failed";
    static constexpr const char* refused = "refused";

    std::string role;      // "origin" or "destination"
    std::string outcome;   // one of the four words above
    std::string peerName;  // empty when this side never learnt it
    std::string peerAddress;
    std::chrono::system_clock::time_point at;
    int64_t items = 0;

    // `Vault copy completed: from computer "name" at 192.0.2.1, 3 items`.
    std::string text() const;
    bool operator==(const TransferAudit&) const = default;
};

} // namespace ostrel::pairing

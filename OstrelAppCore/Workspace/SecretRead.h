#pragma once
// Whether reading a saved secret writes "credential.use" into the audit log: a read that hands
// the secret to a connection is recorded, one that only fills a form or a check is not.

#include <cstdint>

namespace ostrel::core {

enum class SecretRead : uint8_t { Unrecorded, Recorded };

} // namespace ostrel::core

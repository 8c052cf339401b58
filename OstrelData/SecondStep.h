#pragma once
// The second sign-in step a person still owes: none, proving one of their factors, or adding
// a factor first.

#include <cstdint>

namespace ostrel::data {

enum class SecondStep : uint8_t { None, Challenge, Enrol };

} // namespace ostrel::data

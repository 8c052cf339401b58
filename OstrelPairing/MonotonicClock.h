#pragma once
// The transfer's millisecond clock: PIN life, beacon pace and discovery freshness. Only
// differences between readings mean anything; the system clock never goes backwards, also
// when the wall-clock time is changed.

#include <cstdint>

namespace ostrel::pairing {

class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual int64_t millis() const = 0;
};

class SystemMonotonicClock final : public MonotonicClock {
public:
    int64_t millis() const override;
};

} // namespace ostrel::pairing

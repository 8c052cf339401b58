#pragma once
// A clock the test moves by hand, for PIN life, beacon pace and discovery freshness.

#include "OstrelPairing/MonotonicClock.h"

#include <atomic>

namespace ostrel::pairing::testing {

class ManualClock final : public MonotonicClock {
public:
    int64_t millis() const override { return m_now.load(); }
    void advance(int64_t ms) { m_now += ms; }
    void set(int64_t ms) { m_now = ms; }

private:
    std::atomic<int64_t> m_now{1'000'000};
};

} // namespace ostrel::pairing::testing

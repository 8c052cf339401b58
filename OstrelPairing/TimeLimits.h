#pragma once
// Every step of a copy that waits for the other computer or a person has a time limit: the step
// runs against a timer, whichever ends first decides, the loser is cancelled, and the call
// returns only once the step has ended (the platform's awaiting withTimeout). The blocking
// operations notice their cancelled token within 100 ms, which is what ends a loser promptly.

#include "OstrelPairing/TransferError.h"
#include "OstrelPlatform/CancelToken.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace ostrel::pairing {

// op(token) under a limit of `seconds`: its value or its own error; TransferException(error)
// with its standard sentence when the limit passes first; CancelledError when `cancel` is
// cancelled first. A negative limit counts as 0; an infinite one is a programming error.
template <class F>
auto withTimeout(double seconds, TransferError error, F&& op, const platform::CancelToken& cancel = {})
    -> decltype(op(platform::CancelToken{}))
{
    if (!std::isfinite(seconds) || seconds > 1e9)
        std::abort();
    const auto limit = std::chrono::duration_cast<platform::Clock::duration>(
        std::chrono::duration<double>(seconds < 0 ? 0.0 : seconds));
    try {
        return platform::withTimeoutAwaited(limit, cancel, std::forward<F>(op));
    } catch (const TimeoutError&) {
        throw TransferException(error);
    }
}

} // namespace ostrel::pairing

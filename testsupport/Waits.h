#pragma once
// A wait for work that shows how far it has got. A long total bound alone makes a stopped piece
// of work fail only at that bound; this one fails once nothing has moved for `still`, and keeps
// the long bound only for a loaded machine where the work still moves.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>

namespace ostrel::testsupport {

enum class Waited : uint8_t { Done, Stood, OutOfTime };

// `turn` is the test's own wait (it keeps the loop or queue running until its condition holds or
// its bound passes); `progress` is any count that changes while the work goes on.
inline Waited waitWhileMoving(const std::function<bool(const std::function<bool()>&, std::chrono::milliseconds)>& turn,
                              const std::function<bool()>& done, const std::function<uint64_t()>& progress,
                              std::chrono::milliseconds still, std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    uint64_t last = progress();
    auto moved = Clock::now();
    Waited out = Waited::OutOfTime;
    // In short turns: a wait that looks again only when work comes would not see the stand-still.
    const auto end = Clock::now() + limit;
    const auto turned = [&](const std::function<bool()>& until) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left <= std::chrono::milliseconds::zero())
                return until();
            if (turn(until, std::min(left, std::chrono::milliseconds(100))))
                return true;
        }
    };
    turned([&] {
        if (done()) {
            out = Waited::Done;
            return true;
        }
        const auto now = Clock::now();
        if (const uint64_t at = progress(); at != last) {
            last = at;
            moved = now;
        }
        if (now - moved > still) {
            out = Waited::Stood;
            return true;
        }
        return false;
    });
    if (out == Waited::OutOfTime && done())
        out = Waited::Done;
    return out;
}

} // namespace ostrel::testsupport

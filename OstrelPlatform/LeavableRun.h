#pragma once
// Derivations that their library cannot stop (a backup's Argon2) run here: on a thread of their own, one at a time in the process, so a cancelled caller returns at
// once while what it started runs to its end by itself. The next run waits for that end, so
// however often a person presses Connect and Cancel, at most one abandoned run holds memory and
// a core at any time; the file's own caps bound how long that is.

#include "OstrelPlatform/CancelToken.h"

#include <functional>
#include <string>

namespace ostrel::platform {

// Runs `work` and returns when it ends, passing on what it throws. A cancel of `cancel` while it
// runs, or while an earlier abandoned run still ends, throws CancelledError(cancelledSentence).
// `work` must own everything it touches (it may outlive the caller), and leave no secret in
// what it captures once it ends.
void runLeavable(std::function<void()> work, const CancelToken& cancel, const std::string& cancelledSentence);

} // namespace ostrel::platform

#pragma once
// Work that its library cannot stop (the Argon2 reference code) runs in a child process forked
// for it, so that a cancel ends it by killing the child: nothing the person cancelled goes on
// holding a core and memory, and the next run waits for nothing. The child runs `work` alone,
// on a copy of the process with this thread only, so `work` must be plain computation that
// takes no lock another thread may hold (allocating memory is fine), and hands back bytes.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/CancelToken.h"

#include <functional>
#include <string>

namespace ostrel::platform {

// What `work` returned in the child. A cancel of `cancel` kills the child and throws
// CancelledError(cancelledSentence); a child that ends without answering (killed, out of
// memory, a throw in `work`) throws Error.
Bytes runForked(const std::function<Bytes()>& work, const CancelToken& cancel, const std::string& cancelledSentence);

} // namespace ostrel::platform

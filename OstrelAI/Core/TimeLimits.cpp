#include "OstrelAI/Core/TimeLimits.h"

#include "OstrelPlatform/TaskPool.h"

namespace ostrel::ai::detail {

namespace {
// One worker per live stream: a streamed answer waits on the network for minutes, and must
// not hold up the short blocking calls of the shared pool.
constexpr unsigned MaxStreams = 1024;
} // namespace

void startProducer(std::function<void()> work)
{
    static auto* pool = new platform::TaskPool(MaxStreams);
    pool->post(std::move(work));
}

} // namespace ostrel::ai::detail

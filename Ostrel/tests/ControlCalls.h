#pragma once
// Calls into the running application's control service as the tests make them: through the MCP
// SDK client and `ostrel --mcp`, or straight to the service from a thread of its own as its
// socket makes them. The test's own thread keeps the application's loop going meanwhile, and a
// call that gives no answer fails the test within seconds, not at the end of a long bound.

#include "QtApp.h"

#include "Ostrel/Control/ControlService.h"
#include "OstrelAI/Json/JSON.h"
#include "OstrelPlatform/CancelToken.h"

#include "testsupport/McpSdkClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::app::test {

// The steps through `ostrel --mcp`. The whole drive may take `limit` on a loaded machine as long
// as its steps keep answering; a step that answers nothing for `still` fails the test then, and
// the client is ended. The result's lines are the ones printed before.
inline testsupport::McpDrive driveMcp(const std::string& steps,
                                      std::vector<std::pair<std::string, std::string>> environment,
                                      std::chrono::milliseconds still = std::chrono::seconds(20),
                                      std::chrono::milliseconds limit = std::chrono::seconds(150))
{
    testsupport::RunningDrive running(steps, OSTREL_EXECUTABLE, {"--mcp"}, std::move(environment));
    const auto waited = waitWhileMoving([&] { return running.finished(); }, [&] { return running.answered(); },
                                        still, limit);
    if (waited != testsupport::Waited::Done) {
        ADD_FAILURE() << (waited == testsupport::Waited::Stood ? "no answer for " + std::to_string(still.count()) + " ms"
                                                                : std::string("the drive went past its bound"))
                      << " after " << running.answered() << " lines (the handshake first, then one per step)";
        running.stop();
    }
    return running.result();
}

// One call straight to the service. One that has not answered within `limit` (every call of
// these tests answers within a few seconds) fails the test and is cancelled.
inline std::string callDirect(ControlService& control, const std::string& tool, const std::string& arguments = "{}",
                              std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    std::string answer = "?";
    std::atomic<bool> done{false};
    platform::CancelSource cancel;
    std::thread caller([&] {
        const auto parsed = ai::JSON::parse(arguments);
        const auto* args = parsed ? parsed->objectValue() : nullptr;
        const auto reply = control.handle(tool, args ? *args : ai::JSONObject(), cancel.token());
        answer = (reply.ok ? "" : "Error: ") + reply.text;
        done = true;
    });
    if (!waitFor([&] { return done.load(); }, limit)) {
        ADD_FAILURE() << tool << " gave no answer within " << limit.count() << " ms";
        cancel.cancel();
    }
    // A cancelled call still ends on the service's own thread work, which this loop serves.
    waitFor([&] { return done.load(); }, std::chrono::seconds(10));
    caller.join();
    return answer;
}

// One call straight to the service whose caller hangs up when the test says, as a caller on the
// socket does by closing it: the call's token is the one its hang-up cancels.
class HangingUpCall {
public:
    HangingUpCall(ControlService& control, std::string tool, std::string arguments)
        : m_thread([this, &control, tool = std::move(tool), arguments = std::move(arguments)] {
              const auto parsed = ai::JSON::parse(arguments);
              const auto* args = parsed ? parsed->objectValue() : nullptr;
              const auto reply = control.handle(tool, args ? *args : ai::JSONObject(), m_hangUp.token());
              {
                  std::lock_guard lock(m_lock);
                  m_answer = (reply.ok ? "" : "Error: ") + reply.text;
              }
              m_done = true;
          })
    {
    }
    ~HangingUpCall()
    {
        hangUp();
        waitFor([&] { return m_done.load(); }, std::chrono::seconds(20));
        m_thread.join();
    }
    HangingUpCall(const HangingUpCall&) = delete;
    HangingUpCall& operator=(const HangingUpCall&) = delete;

    void hangUp() { m_hangUp.cancel(); }
    bool done() const { return m_done; }
    std::string answer() const
    {
        std::lock_guard lock(m_lock);
        return m_answer;
    }

private:
    platform::CancelSource m_hangUp;
    std::atomic<bool> m_done{false};
    mutable std::mutex m_lock;   // guards m_answer
    std::string m_answer;
    std::thread m_thread;        // last: it starts once the rest is made
};

} // namespace ostrel::app::test

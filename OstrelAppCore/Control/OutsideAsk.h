#pragma once
// An outside caller's road to the person for the questions its request raises past its own
// approval (a connect's username, password, server questions and host key): the question queue,
// the caller's name there, and the token its hang-up cancels. A connect asks its username and
// password from the caller's thread before it is built, and leaves the answers here for the build.
// What such a request makes is kept only through keepForCaller.

#include "OstrelAppCore/Control/QuestionQueue.h"
#include "OstrelData/Guid.h"

#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/Error.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ostrel::core {

class OutsideAsk {
public:
    // What was typed for each client of the connect (its jump hosts too).
    struct Answers {
        std::map<data::Guid, std::string> usernames;
        std::map<data::Guid, std::string> passwords;
    };

    OutsideAsk(std::shared_ptr<QuestionQueue> queue, QuestionAsker asker, platform::CancelToken hangUp)
        : queue(std::move(queue)), asker(std::move(asker)), hangUp(std::move(hangUp))
    {
    }

    const std::shared_ptr<QuestionQueue> queue;
    const QuestionAsker asker;
    const platform::CancelToken hangUp;

    void give(Answers answers)
    {
        std::lock_guard lock(m_mutex);
        m_answers = std::move(answers);
    }
    // Once: a later connect of the same tab is the person's reconnect, asked as their own.
    std::optional<Answers> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_answers, std::nullopt);
    }

private:
    std::mutex m_mutex;   // guards m_answers
    std::optional<Answers> m_answers;
};

// Keeps what work for an outside caller made (a connection in the shared pool, a tunnel, a
// session, their audit entries) only while the caller still waits for it. Made after its
// hang-up, it would be held for nobody: `drop` lets it go instead, and the call ends as
// cancelled. Both run on the calling thread, the one that keeps it.
template <class Keep, class Drop>
auto keepForCaller(const platform::CancelToken& hangUp, Keep&& keep, Drop&& drop) -> decltype(keep())
{
    if (hangUp.isCancelled()) {
        drop();
        throw CancelledError("The caller hung up.");
    }
    return keep();
}

} // namespace ostrel::core

#include "Ostrel/SignIn/TouchID.h"

#include "Ostrel/UI/Prompts.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/OwnerCheck.h"

namespace ostrel::app {

TouchID::Result TouchID::verify(const std::string& reason)
{
    using Check = platform::OwnerCheck::Result;
    bool cancelled = false;
    const auto ask = [&](const platform::OwnerCheck::Prompt& prompt) -> std::optional<std::string> {
        auto answer = platform::MainQueue::call([&] {
            const std::string title = "Confirm it's you to " + reason;
            if (prompt.secret)
                return Prompts::secret(title, prompt.text, "Confirm");
            return Prompts::text(title, prompt.text, "Confirm", "");
        });
        cancelled = cancelled || !answer;
        return answer;
    };
    switch (platform::OwnerCheck::verify(ask)) {
    case Check::Ok:
        return Result::Ok;
    case Check::Unavailable:
        return Result::Unavailable;
    case Check::Failed:
        break;
    }
    return cancelled ? Result::Cancelled : Result::Failed;
}

} // namespace ostrel::app

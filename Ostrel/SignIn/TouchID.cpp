#include "Ostrel/SignIn/TouchID.h"

#include "Ostrel/UI/Prompts.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/OwnerCheck.h"

namespace ostrel::app {

TouchID::Result TouchID::verify(const std::string& reason)
{
    using Check = platform::OwnerCheck::Result;
    const auto ask = [&](const platform::OwnerCheck::Prompt& prompt) -> std::optional<std::string> {
        return platform::MainQueue::call([&] {
            const std::string title = "Confirm it's you to " + reason;
            if (prompt.secret)
                return Prompts::secret(title, prompt.text, "Confirm");
            return Prompts::text(title, prompt.text, "Confirm", "");
        });
    };
    switch (platform::OwnerCheck::verify(ask)) {
    case Check::Ok:
        return Result::Ok;
    case Check::Unavailable:
        return Result::Unavailable;
    case Check::Failed:
        break;
    }
    return Result::Failed;
}

} // namespace ostrel::app

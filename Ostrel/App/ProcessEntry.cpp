#include "Ostrel/App/ProcessEntry.h"

#include "OstrelAppCore/Launch/LaunchOptions.h"
#include "OstrelAppCore/Launch/ShowChannel.h"
#include "OstrelPlatform/Product.h"

#include <algorithm>
#include <thread>

namespace ostrel::app {

using core::InstanceLock;

namespace {

bool has(const std::vector<std::string>& arguments, const char* word)
{
    return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
}

// The holder may be quitting between our try and its release: try a few times before giving up.
std::unique_ptr<InstanceLock> acquireWithRetries(const std::string& path, std::optional<int32_t>& holder)
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (auto lock = InstanceLock::tryAcquire(path))
            return lock;
        holder = InstanceLock::holder(path);
        if (holder)
            return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
}

std::string noLockText(const std::string& path)
{
    return "Ostrel couldn't take its instance lock (" + path
        + "), so it won't start: two copies must never open one vault. Check that the folder is yours and "
          "writable, then try again.\n";
}

} // namespace

std::string ProcessEntry::lockName()
{
    return InstanceLock::name(std::string(product::applicationId));
}

StartDecision ProcessEntry::decide(const std::vector<std::string>& arguments, const ModeConsole& console)
{
    StartDecision decision;
    if (auto status = CommandLineModes::run(arguments, console)) {
        decision.exitStatus = status;
        return decision;
    }
    const std::vector<std::string> rest(arguments.empty() ? arguments.begin() : arguments.begin() + 1, arguments.end());
    // The demo keeps everything in its own folder, so it may run beside a real copy.
    if (has(rest, "--demo"))
        return decision;

    const std::string path = InstanceLock::defaultPath(std::string(product::applicationId));
    const bool plain = core::LaunchOptions::isPlainStart(rest);
    decision.background = plain && core::LaunchOptions::background(rest, false);
    std::optional<int32_t> holder;
    decision.lock = acquireWithRetries(path, holder);
    if (decision.lock)
        return decision;
    if (holder && plain) {
        if (!decision.background)
            core::ShowChannel::post(lockName());
        decision.exitStatus = 0;
        return decision;
    }
    if (holder) {
        console.write("Another copy of Ostrel is running for this user. Quit it first: a start with these options "
                      "would open the same vault.\n");
        decision.exitStatus = 1;
        return decision;
    }
    console.write(noLockText(path));
    decision.exitStatus = 1;
    return decision;
}

} // namespace ostrel::app

#pragma once
// The accounts feature, installed at every sign-in: the service that lets git and ssh in the
// person's own terminals use the saved accounts, started now and stopped by sign-out. The
// demo gets a throwaway folder of its own for both sockets, its ssh files and git's global
// configuration, so nothing of the person's own set-up is touched; it goes at sign-out.

#include <filesystem>
#include <memory>

namespace ostrel::core {
class AccountsService;
}

namespace ostrel::app {

class AppState;

namespace AccountsFeature {
    void install(AppState& app);
    // The service of the current signed-in period, if any (for tests and diagnostics).
    std::shared_ptr<core::AccountsService> service(AppState& app);
    // A new folder only this user can use, "od-" and 8 upper-case hexadecimal digits, in
    // `parent`: never one that already exists.
    std::filesystem::path makeThrowawayFolder(const std::filesystem::path& parent);
} // namespace AccountsFeature

} // namespace ostrel::app

#include "Ostrel/Accounts/AccountsFeature.h"

#include "Ostrel/Accounts/AccountDialogs.h"
#include "Ostrel/Accounts/AccountsModel.h"
#include "Ostrel/App/AppState.h"
#include "OstrelAppCore/Accounts/AccountsService.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Text.h"

#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::app {

namespace fs = std::filesystem;

fs::path AccountsFeature::makeThrowawayFolder(const fs::path& parent)
{
    for (int attempt = 0; attempt < 32; ++attempt) {
        const std::string hex = platform::Text::uppercased(platform::Crypto::hexLower(platform::Crypto::randomBytes(4)));
        const fs::path folder = parent / ("od-" + hex);
        // mkdir is the claim: an existing folder (someone else's, or a planted one) is never used.
        if (::mkdir(folder.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            throw platform::FileError("Ostrel couldn't make its folder for the demo's git and ssh files.");
        }
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
            throw platform::FileError("Ostrel's folder for the demo's git and ssh files isn't its own.");
        return folder;
    }
    throw platform::FileError("Ostrel couldn't make its folder for the demo's git and ssh files.");
}

std::shared_ptr<core::AccountsService> AccountsFeature::service(AppState& app)
{
    return app.services.accountsService;
}

void AccountsFeature::install(AppState& app)
{
    const auto workspace = app.workspace.get();
    if (!workspace)
        return;
    std::shared_ptr<core::AccountsService> service;
    std::optional<fs::path> throwaway;
    if (app.isDemo()) {
        try {
            throwaway = makeThrowawayFolder(platform::Paths::privateTemp());
            fs::create_directory(*throwaway / "ssh");
            fs::permissions(*throwaway / "ssh", fs::perms::owner_all);
        } catch (const std::exception&) {
            // Without its own folder the demo runs without git and ssh integration.
            return;
        }
        service = core::AccountsService::create(workspace, (*throwaway / "ssh").string(), throwaway->string());
        service->gitEnvironment = {{"GIT_CONFIG_GLOBAL", (*throwaway / "gitconfig").string()},
                                   {"GIT_CONFIG_NOSYSTEM", "1"}};
    } else {
        service = core::AccountsService::create(workspace);
    }
    app.services.accountsService = service;
    // The model first: it takes the service's change callback before the service starts.
    auto model = AccountsModel::make(app.shared_from_this(), workspace, service);
    AccountsModel::setSheets(std::make_shared<AccountSheetsQt>());
    model->chooseFolder = AccountSheetsQt::pickFolder;
    app.services.accounts = model;
    service->start();
    app.signOutHooks.push_back([service, throwaway] {
        service->stop();
        if (throwaway) {
            std::error_code ignored;
            fs::remove_all(*throwaway, ignored);
        }
    });
}

} // namespace ostrel::app

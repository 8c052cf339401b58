#include "Ostrel/Settings/NewRecoveryKey.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/UI/Desktop.h"
#include "Ostrel/UI/FilePanels.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelSecurity/KeyVault.h"

#include <ctime>
#include <exception>

namespace ostrel::app {

void NewRecoveryKeyModel::announce()
{
    if (changed)
        changed();
}

void NewRecoveryKeyModel::make()
{
    const auto app = m_app.lock();
    if (!app || !app->session || busy)
        return;
    if (password.empty()) {
        status = "Enter your vault password.";
        isError = true;
        announce();
        return;
    }
    busy = true;
    status = "Checking…";
    isError = false;
    announce();
    std::weak_ptr<core::AppSession> session = app->session;
    std::weak_ptr<NewRecoveryKeyModel> weak = weak_from_this();
    platform::TaskPool::shared().post([session, weak, typed = password] {
        const auto held = session.lock();
        bool right = false;
        try {
            right = held && held->verifyVaultPassword(typed);
        } catch (const std::exception&) {
            right = false;
        }
        platform::MainQueue::post([weak, right] {
            const auto self = weak.lock();
            if (!self)
                return;
            self->busy = false;
            if (right) {
                self->password.clear();
                self->status.clear();
                self->key = security::KeyVault::newRecoveryKey();
            } else {
                self->status = "That isn't your vault password.";
                self->isError = true;
            }
            self->announce();
        });
    });
}

void NewRecoveryKeyModel::copy()
{
    if (!key)
        return;
    Desktop::copySecret(*key);
    saved = true;
    status = "Copied. Paste it somewhere safe, and use Download too.";
    isError = false;
    announce();
}

std::string NewRecoveryKeyModel::fileText(const std::string& key, const std::string& account,
                                          std::chrono::system_clock::time_point now)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &local);
    return "Ostrel recovery key\n\nAccount: " + account + "\nCreated: " + stamp + "\n\n" + key +
           "\n\nThis key belongs to the vault on one computer. Keep this file somewhere private. Ostrel never "
           "stores or sends it.\nIf you lose both your vault password and this key, that vault cannot be opened. "
           "Backups are how you protect against a lost computer.\n";
}

void NewRecoveryKeyModel::download()
{
    if (!key)
        return;
    FilePanels::SaveRequest request;
    request.title = "Save your recovery key";
    request.proposedName = "Ostrel recovery key.txt";
    request.extensions = {"txt"};
    const auto file = FilePanels::save(request);
    if (!file)
        return;
    const auto app = m_app.lock();
    const std::string account = app && app->session ? app->session->email() : std::string();
    try {
        platform::Files::writeAtomic(*file, fileText(*key, account, std::chrono::system_clock::now()), 0600);
        // Created owner-only; a file system that keeps it readable by others does not hold it.
        const auto mode = platform::Files::modeOf(*file);
        if (!mode || (*mode & 077) != 0)
            throw platform::FileError("The file " + file->string() + " cannot be kept readable by you alone.");
        saved = true;
        status = "Saved to " + file->string();
        isError = false;
    } catch (const std::exception& error) {
        status = std::string("Couldn't save the file: ") + error.what();
        isError = true;
    }
    announce();
}

void NewRecoveryKeyModel::setTicked(bool on)
{
    if (!saved)
        return;
    ticked = on;
    announce();
}

void NewRecoveryKeyModel::finish()
{
    const auto self = shared_from_this();   // closing the sheet lets go of the dialog
    const auto app = m_app.lock();
    if (!key || !app || !app->session || !app->session->vault() || !ticked)
        return;
    try {
        app->session->vault()->newRecoveryKey(*key);
    } catch (const std::exception& error) {
        status = std::string("Couldn't change the key: ") + error.what();
        isError = true;
        announce();
        return;
    }
    if (const auto workspace = app->workspace.get())
        workspace->audit("admin", "recovery.new", std::nullopt, std::nullopt);
    key.reset();
    app->sheet.set(std::nullopt);
    Prompts::inform("The new recovery key is in use. The old one no longer opens this computer's vault.");
}

void NewRecoveryKeyModel::cancel()
{
    const auto self = shared_from_this();
    key.reset();
    if (const auto app = m_app.lock())
        app->sheet.set(std::nullopt);
}

} // namespace ostrel::app

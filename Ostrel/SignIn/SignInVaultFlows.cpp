// The vault screens of the sign-in window (set-up with its recovery key, unlock, recovery,
// restoring a backup) and the account password reset. Flows run on their worker and touch
// the model's fields on the main thread through onMain(); the restore runs on the main thread
// behind the backup's own progress alert.

#include "Ostrel/SignIn/SignInModel.h"

#include "Ostrel/Backups/BackupFlows.h"
#include "Ostrel/UI/FilePanels.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Text.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelSecurity/Wipe.h"
#include "OstrelVault/VaultBackup.h"

#include <fmt/format.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <ctime>

namespace ostrel::app {

namespace {

std::string trimmed(std::string_view text)
{
    return platform::Text::trimWhitespace(text);
}

// Every character a number by Unicode's classes, and 6 to 10 of them.
bool looksLikeResetCode(const std::string& text)
{
    int32_t count = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        const int8_t type = c < 0 ? 0 : u_charType(c);
        if (type != U_DECIMAL_DIGIT_NUMBER && type != U_LETTER_NUMBER && type != U_OTHER_NUMBER)
            return false;
        ++count;
    }
    return count >= 6 && count <= 10;
}

std::string keyFileText(const std::string& email, const std::string& key)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string created = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                            local.tm_mday, local.tm_hour, local.tm_min);
    return "Ostrel recovery key\n\nAccount: " + email + "\nCreated: " + created + "\n\n" + key
        + "\n\nThis key belongs to the vault on one computer. Keep this file somewhere private. Ostrel never stores or "
          "sends it.\nIf you lose both its password and this key, that vault cannot be opened. Backups are how you "
          "protect against a lost computer.\n";
}

} // namespace

// Vault set-up ---------------------------------------------------------------------------

void SignInModel::showVaultPassword()
{
    password.set("");
    confirm.set("");
    acknowledged.set(false);
    acknowledgement.set(std::nullopt);
    show(SignInMode::VaultSetup);
}

bool SignInModel::checkNewVaultPassword()
{
    struct Typed { std::string password, confirm; bool acknowledged; };
    const Typed typed = onMain([this] { return Typed{password.get(), confirm.get(), acknowledged.get()}; });
    if (const auto problem = security::PasswordRules::check(typed.password, m_session->email())) {
        onMain([&] { fail(security::message(*problem)); });
        return false;
    }
    if (typed.password != typed.confirm) {
        onMain([this] { fail("The two vault passwords don't match."); });
        return false;
    }
    if (m_session->isAccountPassword(typed.password) && !typed.acknowledged) {
        onMain([this] {
            acknowledgement.set(security::PasswordReuse::sameAsOther);
            fail("That is the same as your account password. Tick the box to use it for the vault too, or choose a "
                 "different one.");
        });
        return false;
    }
    return true;
}

void SignInModel::vaultSetup()
{
    if (!checkNewVaultPassword())
        return;
    const auto typed = onMain([this] {
        working("Setting up your vault…");
        return std::pair(password.get(), newContents);
    });
    m_session->setVaultPassword(typed.first);
    m_session->startNewVault(typed.second);
    onMain([this] {
        password.set("");
        confirm.set("");
        acknowledged.set(false);
        acknowledgement.set(std::nullopt);
        showRecoveryKey();
    });
}

void SignInModel::showRecoveryKey()
{
    recoveryKey.set(m_session->beginRecoveryKey());
    keySaved.set(false);
    savedTicked.set(false);
    show(SignInMode::Recovery);
}

void SignInModel::confirmRecovery()
{
    if (!onMain([this] { return savedTicked.get(); }))
        return onMain([this] { fail("Download the key and tick the box first."); });
    onMain([this] { working("Saving…"); });
    m_session->commitNewVault();
    onMain([this] {
        if (receipt) {
            receipt->wipe();
            receipt.reset();
        }
    });
    afterSignIn();
}

void SignInModel::vaultUnlock()
{
    const std::string typed = onMain([this] { return password.get(); });
    if (typed.empty())
        return onMain([this] { fail("Enter your vault password."); });
    onMain([this] { working("Unlocking…"); });
    m_session->unlockVault(typed);
    onMain([this] { password.set(""); });
    afterSignIn();
}

void SignInModel::recover()
{
    const auto typed = onMain([this] { return std::pair(recoverText.get(), password.get()); });
    if (typed.first.empty())
        return onMain([this] { fail("Enter this computer's recovery key, or a vault password you had before."); });
    if (!checkNewVaultPassword())
        return;
    onMain([this] { working("Opening the vault…"); });
    m_session->setVaultPassword(typed.second);
    if (!m_session->recoverVault(typed.first))
        return onMain([this] {
            fail("That isn't this computer's recovery key or a vault password this vault was locked with.");
        });
    onMain([this] {
        recoverText.set("");
        password.set("");
        confirm.set("");
        acknowledged.set(false);
        acknowledgement.set(std::nullopt);
    });
    afterSignIn();
}

void SignInModel::forgotVaultPassword()
{
    recoverText.set("");
    password.set("");
    confirm.set("");
    acknowledged.set(false);
    acknowledgement.set(std::nullopt);
    show(SignInMode::VaultRecover);
}

void SignInModel::restoreFromBackup()
{
    if (busy.get() || m_formFlow)
        return;
    const auto file = FilePanels::open({"Choose a Ostrel backup", {"obackup"}});
    if (!file)
        return;
    auto backupPassword = Prompts::secret("Backup password", "Enter the password this backup was made with.",
                                          "Open backup");
    if (!backupPassword)
        return;
    // The file is read and the key worked out off the main thread, with the window busy; the
    // derivation behind an alert whose Cancel stops it, since a backup chooses its own work. The
    // main thread's events are served meanwhile, so the model is kept alive through them.
    const auto self = shared_from_this();
    const SignInMode before = mode.get();
    const std::string beforeNote = note.get();
    const bool beforeError = noteIsError.get();
    working("Opening the backup…");
    std::optional<vault::BackupContents> contents;
    try {
        const Bytes bytes = BackupFlows::readPicked(*file);
        contents = BackupFlows::openWithCancel(bytes, *backupPassword);
    } catch (...) {
        security::wipe(*backupPassword);
        return fail(friendly(std::current_exception()));
    }
    security::wipe(*backupPassword);
    show(before, beforeNote, beforeError);
    if (!contents)
        return;
    const std::string question = "Made on " + contents->machine + ".\n\nIt holds " + contents->summary.description()
        + ".\n\nThis becomes the vault on this computer.";
    if (!Prompts::confirm("Restore this backup?", question, "Restore", Destructive::No))
        return;
    newSource = NewVaultSource::Restore;
    // A copy of its own, through the vault's JSON text.
    newContents = vault::VaultData::fromJson(contents->data->toJson());
    showVaultPassword();
}

void SignInModel::copyKey()
{
    if (copySecret)
        copySecret(recoveryKey.get());
    keySaved.set(true);
    note.set("Copied. Paste it somewhere safe, and use Download too.");
    noteIsError.set(false);
}

void SignInModel::downloadKey()
{
    const auto file = FilePanels::save({"Save your recovery key", "Ostrel recovery key.txt", {"txt"}, true});
    if (!file)
        return;
    try {
        // Owner-only from the start, never readable by others for a moment.
        platform::Files::writeAtomic(*file, keyFileText(m_session->email(), recoveryKey.get()), 0600);
    } catch (const std::exception& error) {
        note.set("Couldn't save the file: " + std::string(error.what()));
        noteIsError.set(true);
        return;
    }
    keySaved.set(true);
    note.set("Saved to " + file->string());
    noteIsError.set(false);
}

// The account password reset -------------------------------------------------------------

void SignInModel::sendCode()
{
    const std::string address = onMain([this] { return trimmed(resetEmail.get()); });
    if (!looksLikeEmail(address))
        return onMain([this] { fail("Enter your email address."); });
    onMain([this] { working("Sending the email…"); });
    m_session->sendResetCode(address);
    onMain([this] {
        linkConfirmed.set(false);
        code.set("");
        password.set("");
        confirm.set("");
        show(SignInMode::ResetCode, "If that address has a Ostrel account, an email is on its way. It can take a minute.");
        startLinkWait();
    });
}

void SignInModel::reset()
{
    struct Typed { std::string code, address, password, confirm; bool linked; };
    const Typed typed = onMain([this] {
        std::string spaceless;
        for (char c : code.get())
            if (c != ' ')
                spaceless += c;
        return Typed{trimmed(spaceless), resetEmail.get(), password.get(), confirm.get(), linkConfirmed.get()};
    });
    if (!typed.linked && !looksLikeResetCode(typed.code))
        return onMain([this] { fail("Click the link in the email first, or type its 6-digit code."); });
    if (const auto problem = security::PasswordRules::check(typed.password, trimmed(typed.address)))
        return onMain([&] { fail(security::message(*problem)); });
    if (typed.password != typed.confirm)
        return onMain([this] { fail("The two new passwords don't match."); });
    onMain([this] { working("Checking…"); });
    if (!typed.linked) {
        m_session->verifyResetCode(typed.address, typed.code);
        onMain([this] {
            linkConfirmed.set(true);
            if (m_linkCancel)
                m_linkCancel->cancel();
        });
    }
    const std::string chosen = typed.password;
    const auto session = m_session;
    const bool pending = m_session->requireSecondStep([session, chosen] { session->finishReset(chosen); });
    onMain([&] {
        password.set("");
        confirm.set("");
        code.set("");
        linkConfirmed.set(false);
        if (m_linkCancel)
            m_linkCancel->cancel();
        m_session->cancelReset();
        if (pending)
            showSecondStepIfPending();
    });
    if (!pending)
        afterSignIn();
}

} // namespace ostrel::app

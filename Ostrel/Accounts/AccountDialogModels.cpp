#include "Ostrel/Accounts/AccountDialogModels.h"

#include "Ostrel/UI/Desktop.h"
#include "Ostrel/UI/FilePanels.h"
#include "Ostrel/UI/Pasteboard.h"
#include "OstrelAppCore/Accounts/ServiceForm.h"
#include "OstrelData/ServiceCatalog.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Url.h"

#include <variant>
#include <vector>

namespace ostrel::app {

namespace {

// Key files live in ~/.ssh as dot files; the panel shows them and starts there.
FilePanels::OpenRequest keyFileRequest(std::string title)
{
    FilePanels::OpenRequest request;
    request.title = std::move(title);
    request.showHidden = true;
    request.start = platform::Paths::home() / ".ssh";
    return request;
}

bool isHttps(const std::string& address)
{
    const auto url = platform::Url::parse(address);
    return url && url->scheme == "https" && !url->host.empty();
}

} // namespace

GitAccountDialogModel::GitAccountDialogModel(core::GitAccountForm initial, bool admin)
    : form(std::move(initial)), isAdmin(admin), openPage(Desktop::openAddress)
{
}

void GitAccountDialogModel::edit(const std::function<void(core::GitAccountForm&)>& change)
{
    auto next = form.get();
    change(next);
    form.set(std::move(next));
}

void GitAccountDialogModel::setNote(std::string text, bool isError)
{
    noteIsError.set(isError);
    note.set(std::move(text));
}

std::optional<core::AccountDraft> GitAccountDialogModel::draft()
{
    auto result = form->draft();
    if (const auto* problem = std::get_if<core::FormProblem>(&result)) {
        setNote(problem->message, true);
        return std::nullopt;
    }
    const std::string token = data::ServiceCatalog::cleanSecret(form->token, std::nullopt);
    std::vector<std::string> kept;
    if (!token.empty()) {
        if (!warned.count(core::ServiceForm::wrongService))
            if (auto text = data::ServiceCatalog::mismatchNote(token, form->service())) {
                warned.insert(core::ServiceForm::wrongService);
                kept.push_back(std::move(*text));
            }
        if (!warned.count(core::ServiceForm::powerful))
            if (auto text = data::ServiceCatalog::powerKeyNote(form->service(), token)) {
                warned.insert(core::ServiceForm::powerful);
                kept.push_back(std::move(*text));
            }
    }
    if (!kept.empty()) {
        std::string text;
        for (const auto& part : kept)
            text += (text.empty() ? "" : " ") + part;
        setNote(text + " Press the button again to save it anyway.", false);
        return std::nullopt;
    }
    return std::get<core::AccountDraft>(std::move(result));
}

void GitAccountDialogModel::confirm(const SaveDraft& save)
{
    const auto made = draft();
    if (!made || !save)
        return;
    if (auto failure = save(*made))
        setNote(std::move(*failure), true);
}

void GitAccountDialogModel::generate()
{
    edit([](core::GitAccountForm& f) { f.generateKey(); });
    setNote("Key made. Copy the public key to the host, then save the account.", false);
}

void GitAccountDialogModel::importKey()
{
    const auto path = FilePanels::open(keyFileRequest("Choose an OpenSSH private key"));
    if (!path)
        return;
    // Read as key files are: a FIFO or a device can't hang the dialog, a huge file isn't read.
    const auto loaded = core::KeyFile::load(path->string(), std::nullopt);
    if (!loaded.text) {
        setNote("That file couldn't be read.", true);
        return;
    }
    auto next = form.get();
    if (!next.importKey(*loaded.text)) {
        setNote("Ostrel's agent can sign with unencrypted Ed25519 keys in OpenSSH format. This file is a different kind, "
                "or has a passphrase. Generate a new key instead.",
                true);
        return;
    }
    form.set(std::move(next));
    setNote("Key read. It is saved when you save the account.", false);
}

void GitAccountDialogModel::copyKey()
{
    if (!form->publicKey)
        return;
    Pasteboard::copy(*form->publicKey);
    setNote("Public key copied.", false);
}

void GitAccountDialogModel::openHostPage()
{
    if (const auto page = form->hostKeyPage(); page && isHttps(*page) && openPage)
        openPage(*page);
}

ServiceAccountDialogModel::ServiceAccountDialogModel(core::ServiceAccountForm initial, bool admin)
    : form(std::move(initial)), isAdmin(admin), openPage(Desktop::openAddress)
{
}

std::string ServiceAccountDialogModel::title() const
{
    return (isNew() ? "Add " : "Edit ") + data::ServiceCatalog::nameOf(form->service) + (form->isMcp() ? "" : " login");
}

void ServiceAccountDialogModel::edit(const std::function<void(core::ServiceAccountForm&)>& change)
{
    auto next = form.get();
    change(next);
    form.set(std::move(next));
}

std::optional<core::AccountDraft> ServiceAccountDialogModel::draft()
{
    auto next = form.get();
    auto result = next.evaluate();
    // The warning kinds evaluate() recorded stay with the form: the next press lets them pass.
    form.set(std::move(next));
    if (const auto* problem = std::get_if<core::FormProblem>(&result)) {
        note.set(problem->message);
        return std::nullopt;
    }
    return std::get<core::AccountDraft>(std::move(result));
}

void ServiceAccountDialogModel::confirm(const SaveDraft& save)
{
    const auto made = draft();
    if (!made || !save)
        return;
    if (auto failure = save(*made))
        note.set(std::move(*failure));
}

void ServiceAccountDialogModel::chooseFile(const data::ServiceField& field)
{
    if (!field.file)
        return;
    const auto path = FilePanels::open(keyFileRequest("Choose the key file"));
    if (!path)
        return;
    note.set("");
    info.set("");
    if (field.kind != data::FieldKind::Secret) {
        edit([&](core::ServiceAccountForm& f) { f.values[field.env] = path->string(); });
        info.set("Path filled in. Ostrel uses the file where it is, so keep it there.");
        return;
    }
    const auto loaded = core::KeyFile::load(path->string(), field.file);
    if (!loaded.text) {
        note.set(loaded.error.value_or("That file could not be used."));
        return;
    }
    edit([&](core::ServiceAccountForm& f) { f.values[field.env] = *loaded.text; });
    info.set("Key file loaded. It is kept encrypted, and the file itself is not needed after you press " + confirmTitle()
             + ".");
}

void ServiceAccountDialogModel::openTokenPage()
{
    if (form->kind && form->kind->tokenPage && isHttps(*form->kind->tokenPage) && openPage)
        openPage(*form->kind->tokenPage);
}

} // namespace ostrel::app

#pragma once
// The state behind the git and service account dialogs, over the plain forms of the accounts
// core: the note under the rows, the key file, the clipboard and the browser, and the second
// chance after a warning (each kind of warning is shown once; the next press saves). The
// dialogs neither save nor close themselves: `confirm` hands the draft to the caller's save,
// and a save that fails stays here as the note. Qt-free; the panels, the clipboard and the
// browser are reached through FilePanels, Pasteboard and `openPage`. Main thread.

#include "Ostrel/UI/Published.h"
#include "OstrelAppCore/Accounts/AccountForms.h"

#include <functional>
#include <optional>
#include <set>
#include <string>

namespace ostrel::app {

// A failed save's message, or nothing when the account was saved.
using SaveDraft = std::function<std::optional<std::string>(const core::AccountDraft&)>;

class GitAccountDialogModel {
public:
    GitAccountDialogModel(core::GitAccountForm form, bool isAdmin);
    GitAccountDialogModel(const GitAccountDialogModel&) = delete;
    GitAccountDialogModel& operator=(const GitAccountDialogModel&) = delete;

    Published<core::GitAccountForm> form;
    Published<std::string> note;
    Published<bool> noteIsError{false};
    const bool isAdmin;
    // Warning kinds already shown in this dialog; only grows.
    std::set<std::string> warned;
    // Opens an https page with the person's browser; tests put a stand-in here.
    std::function<void(const std::string&)> openPage;

    bool isNew() const { return !form->editingId().has_value(); }
    // A change of the form by the view; observers hear of it once.
    void edit(const std::function<void(core::GitAccountForm&)>& change);

    // The confirm press: nothing when the dialog must stay open (the note says why).
    std::optional<core::AccountDraft> draft();
    // draft(), then `save`; a save that fails shows its message as an error.
    void confirm(const SaveDraft& save);
    void generate();
    void importKey();
    void copyKey();
    void openHostPage();

private:
    void setNote(std::string text, bool isError);
};

class ServiceAccountDialogModel {
public:
    ServiceAccountDialogModel(core::ServiceAccountForm form, bool isAdmin);
    ServiceAccountDialogModel(const ServiceAccountDialogModel&) = delete;
    ServiceAccountDialogModel& operator=(const ServiceAccountDialogModel&) = delete;

    Published<core::ServiceAccountForm> form;
    Published<std::string> note;   // a problem, drawn as an error
    Published<std::string> info;   // a neutral hint; the note wins when both are set
    const bool isAdmin;
    std::function<void(const std::string&)> openPage;

    bool isNew() const { return !form->editingId.has_value(); }
    std::string title() const;
    std::string confirmTitle() const { return isNew() ? "Add" : "Save changes"; }
    void edit(const std::function<void(core::ServiceAccountForm&)>& change);

    std::optional<core::AccountDraft> draft();
    void confirm(const SaveDraft& save);
    // Fills a field that names a key-file kind from a file the person picks.
    void chooseFile(const data::ServiceField& field);
    void openTokenPage();
};

} // namespace ostrel::app

#pragma once
// The sheets of the accounts page: the account type picker and the git and service account
// dialogs, over the plain forms of the accounts core. A dialog checks its form on each press
// of its confirm button and shows the problem, or the reason a save failed, in its status
// line; it closes only when the save went through. Main thread.

#include "Ostrel/Accounts/AccountsModel.h"

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

namespace ostrel::app {

// The Qt sheets the accounts model presents; installed by the accounts feature.
class AccountSheetsQt : public AccountSheets {
public:
    std::shared_ptr<SheetContent> picker(const std::shared_ptr<AccountsModel>& model) override;
    std::shared_ptr<SheetContent> gitDialog(const std::shared_ptr<AccountsModel>& model, core::GitAccountForm form,
                                            bool isAdmin) override;
    std::shared_ptr<SheetContent> serviceDialog(const std::shared_ptr<AccountsModel>& model, core::ServiceAccountForm form,
                                                bool isAdmin) override;

    // The account types shown for a search, in order: "git" first, then the catalogue.
    static std::vector<std::pair<std::string, std::string>> types(const std::string& query);
    // A key file the person picked, read as key files are (regular files only, capped).
    static std::optional<std::string> pickKeyFile(QWidget* parent, std::string* error);
    static std::optional<std::string> pickFolder(const std::string& title, const std::string& prompt);
};

} // namespace ostrel::app

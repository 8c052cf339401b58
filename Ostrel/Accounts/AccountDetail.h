#pragma once
// The right column of the accounts page: the selected saved account (who and what it is,
// whether its login last worked and why not, the facts about it and its actions), one of this
// computer's three integrations (its state, what it means, at most one button), or, with
// nothing selected, the invitation to add the first account. Rebuilt from the model whenever
// it changes; it keeps nothing. Main thread.

#include "Ostrel/UI/ButtonLook.h"
#include "OstrelAppCore/Accounts/AccountsLayout.h"

#include <QScrollArea>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

class QVBoxLayout;

namespace ostrel::app {

class AccountsModel;
class StyledButton;

class AccountDetail : public QWidget {
public:
    AccountDetail(data::AccountRow a, std::shared_ptr<AccountsModel> model, QWidget* parent = nullptr);

private:
    QWidget* detailsBox(const std::vector<core::AccountDetailRow>& rows);
    StyledButton* button(core::AccountAction action);

    data::AccountRow m_account;
    std::shared_ptr<AccountsModel> m_model;
};

class ThisMacDetailView : public QWidget {
public:
    ThisMacDetailView(std::string key, std::shared_ptr<AccountsModel> model, QWidget* parent = nullptr);
    // The button's action: sets the integration up or removes it, as it stands now.
    void run();

private:
    std::string m_key;
    std::shared_ptr<AccountsModel> m_model;
};

class AccountDetailPane : public QScrollArea {
public:
    explicit AccountDetailPane(std::shared_ptr<AccountsModel> model, QWidget* parent = nullptr);
    void show(const std::optional<std::string>& selected);
    // What the pane holds now: an AccountDetail, a ThisMacDetailView or the empty state.
    QWidget* content() const { return m_content; }

private:
    std::shared_ptr<AccountsModel> m_model;
    QVBoxLayout* m_stack = nullptr;
    QWidget* m_content = nullptr;
};

} // namespace ostrel::app

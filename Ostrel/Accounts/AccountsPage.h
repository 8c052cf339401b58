#pragma once
// The accounts page of the main window: the note line, then a card with the account list on
// the left (the three items of this computer, then the saved accounts by group, with search)
// and the selected item's detail on the right. It keeps no state of its own: every change of
// the model redraws what it shows. It refreshes the model each time it is shown and runs the
// automatic login checks while it is. Main thread.

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace ostrel::app {

class AccountDetailPane;
class AccountList;
class AccountsModel;
class StyledButton;
class ThemedLabel;

class AccountsPage : public QWidget {
public:
    // `model` none: the page says that the vault is closed.
    AccountsPage(std::shared_ptr<AccountsModel> model, QWidget* parent = nullptr);
    ~AccountsPage() override;

    AccountList* list() const { return m_list; }
    AccountDetailPane* detail() const { return m_detail; }
    ThemedLabel* note() const { return m_note; }
    StyledButton* addButton() const { return m_add; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void redraw();

    std::shared_ptr<AccountsModel> m_model;
    std::vector<std::function<void()>> m_unobserve;
    ThemedLabel* m_note = nullptr;
    StyledButton* m_add = nullptr;
    AccountList* m_list = nullptr;
    AccountDetailPane* m_detail = nullptr;
    bool m_redrawQueued = false;
    // Lives while the page is shown: the automatic checks stop once it is gone.
    std::shared_ptr<int> m_shown;
};

} // namespace ostrel::app

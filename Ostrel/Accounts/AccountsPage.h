#pragma once
// The accounts page of the main window: the note line, then a card with the account list on
// the left (the three items of this computer, then the saved accounts by group, with search)
// and the selected item's detail on the right. It keeps no state of its own: every change of
// the model rebuilds what it shows. It refreshes the model each time it is shown and runs the
// automatic login checks while it is. Main thread.

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QLineEdit;
class QListWidget;
class QVBoxLayout;

namespace ostrel::app {

class AccountsModel;
class ThemedLabel;

class AccountsPage : public QWidget {
public:
    // `model` none: the page says that the vault is closed.
    AccountsPage(std::shared_ptr<AccountsModel> model, QWidget* parent = nullptr);
    ~AccountsPage() override;

    QListWidget* list() const { return m_list; }
    QLineEdit* search() const { return m_search; }
    QWidget* detail() const { return m_detail; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void reload();
    void showDetail();
    void selectRow(int row);

    std::shared_ptr<AccountsModel> m_model;
    std::vector<std::function<void()>> m_unobserve;
    ThemedLabel* m_note = nullptr;
    QLineEdit* m_search = nullptr;
    QListWidget* m_list = nullptr;
    QWidget* m_detail = nullptr;
    QVBoxLayout* m_detailLayout = nullptr;
    bool m_reloading = false;
    bool m_reloadQueued = false;
    // Lives while the page is shown: the automatic checks stop once it is gone.
    std::shared_ptr<int> m_shown;
};

} // namespace ostrel::app

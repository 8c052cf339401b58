#pragma once
// The left column of the accounts page: the search bar over one list view of the groups it is
// given, each row painted by a delegate (logo, label, status dot), never a widget per row. It
// writes the model's selection and search text; the arrow keys move the selection, Return
// opens a signed-in shell and Delete removes the account, when the account allows it. Main
// thread.

#include "OstrelAppCore/Accounts/AccountsLayout.h"

#include <QAbstractListModel>
#include <QListView>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLineEdit;

namespace ostrel::app {

class AccountsModel;

// The rows of the list: a heading per group, then its entries; one "No account matches." row
// when there are no groups.
class AccountListRows : public QAbstractListModel {
public:
    enum Role { KindRole = Qt::UserRole, KeyRole, ServiceRole, LogoIdRole, LogoNameRole, StatusRole, SelectedRole };
    enum class RowKind { heading, entry, nothingMatches };

    using QAbstractListModel::QAbstractListModel;
    void show(const std::vector<core::AccountListGroup>& groups, const std::optional<std::string>& selected);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // The row of an entry's key, or -1.
    int rowOf(const std::string& key) const;

private:
    struct Row {
        RowKind kind;
        std::string text;
        const core::AccountListItem* item = nullptr;
    };
    std::vector<core::AccountListGroup> m_groups;
    std::vector<Row> m_rows;
    std::optional<std::string> m_selected;
};

class AccountList : public QWidget {
public:
    AccountList(std::shared_ptr<AccountsModel> model, QWidget* parent = nullptr);

    // Draws these groups with `selected` marked; scrolls a newly selected row into view.
    void show(const std::vector<core::AccountListGroup>& groups, const std::optional<std::string>& selected);
    QLineEdit* search() const { return m_search; }
    QListView* view() const { return m_view; }
    AccountListRows* rows() const { return m_rows; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void moveBy(int step);
    // Whether the selected account offers `action`; runs it when it does.
    bool act(core::AccountAction action);

    std::shared_ptr<AccountsModel> m_model;
    QLineEdit* m_search = nullptr;
    QListView* m_view = nullptr;
    AccountListRows* m_rows = nullptr;
    std::vector<core::AccountListGroup> m_groups;
    std::optional<std::string> m_selected;
    bool m_shownOnce = false;
};

} // namespace ostrel::app

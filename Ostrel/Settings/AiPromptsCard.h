#pragma once
// The approval prompts card: waives AI command control's first-use questions for a while,
// chooses how long, whether deletions are covered and which clients. It keeps no setting of
// its own: every drawing reads the no-prompt settings of the open vault and every control
// writes them back, reports a failed write and draws the page again. Draws nothing without an
// open vault. Main thread.
//
// The clients are one item view over a list model, so a vault with thousands of clients
// costs one sort and one model, not a widget per client.

#include <QAbstractListModel>
#include <QListView>
#include <QWidget>

#include "OstrelData/ClientRows.h"

#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace ostrel::app {

class AppState;
struct SettingsCardState;

// The clients as checkable rows, in the person's locale order, each ticked when its id is in
// the chosen set. A tick changed by the person calls `toggled` with that client.
class PromptClientsModel : public QAbstractListModel {
public:
    using Toggled = std::function<void(const data::ClientRow&, bool ticked)>;
    PromptClientsModel(std::vector<data::ClientRow> clients, std::set<data::Guid> chosen, Toggled toggled,
                       QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::vector<data::ClientRow> m_clients;   // in display order
    std::set<data::Guid> m_chosen;
    Toggled m_toggled;
};

// The list of those rows, as tall as its rows up to `visibleRows`, scrolling past that.
class PromptClientsList : public QListView {
public:
    static constexpr int visibleRows = 10;
    PromptClientsList(std::vector<data::ClientRow> clients, std::set<data::Guid> chosen,
                      PromptClientsModel::Toggled toggled, QWidget* parent = nullptr);
    PromptClientsModel* clients() const { return m_model; }

private:
    PromptClientsModel* m_model;
};

class AiPromptsCard : public QWidget {
public:
    AiPromptsCard(AppState& app, SettingsCardState& state, QWidget* parent = nullptr);

private:
    QWidget* detail(AppState& app, SettingsCardState& state);
};

} // namespace ostrel::app

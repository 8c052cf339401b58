#pragma once
// The Snippets page's cards as one list view over one model: each card shows the name, the
// "Shared" pill, the command on one line and the description, with Edit and Use at its end and
// a context menu with Use, Edit… and Pin to favourites. The view makes only the cards on
// screen, and a change of the vault tells it only the snippets that changed. Return uses the
// current snippet. Main thread.

#include "Ostrel/UI/RowsModel.h"
#include "OstrelData/FavoriteSnippetHistoryRows.h"

#include <QListView>
#include <QString>

#include <functional>
#include <memory>

class QMenu;

namespace ostrel::app {

struct SnippetEntry {
    std::optional<data::SnippetRow> snippet;   // none: the "No snippets yet." line
    // Its texts as the row shows them, made once: a body may be long, and a row is painted on
    // every hover.
    QString name;
    QString body;
    QString description;
    bool operator==(const SnippetEntry&) const = default;
    bool sameItem(const SnippetEntry& other) const
    {
        return snippet.has_value() == other.snippet.has_value() && (!snippet || snippet->id == other.snippet->id);
    }
};

class SnippetListModel : public RowsModel<SnippetEntry> {
public:
    using RowsModel::RowsModel;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
};

enum class SnippetButton : uint8_t { None, Edit, Use };

class SnippetList : public QListView {
public:
    struct Actions {
        std::function<void(const data::SnippetRow&)> use;
        std::function<void(const data::SnippetRow&)> edit;
        std::function<void(const data::SnippetRow&)> pin;
    };
    explicit SnippetList(Actions actions, QWidget* parent = nullptr);
    void setSnippets(const std::vector<data::SnippetRow>& snippets);
    SnippetListModel* rows() const { return m_model; }
    // The snippets shown, in order.
    std::vector<data::SnippetRow> snippets() const;
    QModelIndex indexOf(const data::Guid& id) const;
    QRect buttonRect(const QModelIndex& index, SnippetButton button) const;
    std::unique_ptr<QMenu> menuFor(const QModelIndex& index);
    // The button held down, for its pressed look.
    bool isPressed(const QModelIndex& index, SnippetButton button) const
    {
        return m_pressedButton == button && m_pressed == index;
    }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    SnippetButton buttonAt(const QModelIndex& index, const QPoint& point) const;

    Actions m_actions;
    SnippetListModel* m_model;
    QPersistentModelIndex m_pressed;
    SnippetButton m_pressedButton = SnippetButton::None;
};

} // namespace ostrel::app

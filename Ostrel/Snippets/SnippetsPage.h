#pragma once
// The Snippets page: the open vault's command snippets as cards (name, "Shared", the command on
// one line, the description), each with Edit and Use and a menu that also pins it to the
// favourites, and "New snippet". It keeps nothing of its own: at every change of the vault its
// list (SnippetList.h, one view over one model) is told the snippets that changed. Main thread.

#include "Ostrel/UI/Observations.h"
#include "OstrelData/FavoriteSnippetHistoryRows.h"

#include <QWidget>

#include <memory>
#include <optional>

class QPushButton;

namespace ostrel::app {

class AppState;
class SnippetList;

class SnippetsPage : public QWidget {
public:
    explicit SnippetsPage(std::shared_ptr<AppState> app, QWidget* parent = nullptr);

    QPushButton* newButton() const { return m_new; }
    // The cards, one row each.
    SnippetList* list() const { return m_list; }
    // The actions of a card's context menu.
    void use(const data::SnippetRow& snippet);
    void edit(const std::optional<data::SnippetRow>& snippet);
    void pin(const data::SnippetRow& snippet);

    static constexpr const char* empty = "No snippets yet.";

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void reload();

    std::shared_ptr<AppState> m_app;
    Observations m_watch;
    QPushButton* m_new = nullptr;
    SnippetList* m_list = nullptr;
};

} // namespace ostrel::app

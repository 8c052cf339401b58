#pragma once
// The home page: the saved clients as cards grouped by folder, with the filter, the
// favourites bar, the action row and the notices above them. Before sign-in it is a frame that
// says to sign in. Only the filter text is its own; `reload()` reads the rest afresh, keeping
// the filter. The cards are one view over a model (ClientCards.h): a reload or a keystroke of
// the filter tells it only the rows that changed. Main thread.

#include "Ostrel/App/WindowHost.h"
#include "Ostrel/Home/ClientCards.h"
#include "Ostrel/Home/ClientLists.h"

#include <QWidget>

class QVBoxLayout;

namespace ostrel::app {

class PlainField;

class HomePage : public QWidget {
public:
    explicit HomePage(WindowHost& host, QWidget* parent = nullptr);
    void reload();
    PlainField* filterField() const { return m_filter; }
    // The cards; none before sign-in.
    ClientCardsView* cards() const { return m_cards; }
    QString filter() const;
    void setFilter(const QString& text);

private:
    void build();
    void fillBody();
    void fillNotices();
    void fillCards();

    WindowHost& m_host;
    PlainField* m_filter = nullptr;
    QVBoxLayout* m_notices = nullptr;
    QVBoxLayout* m_favorites = nullptr;
    ClientCardsView* m_cards = nullptr;
    ClientLines m_lines;
    CardFaces m_faces;
    std::vector<data::Folder> m_folders;
    bool m_signedIn = false;
};

} // namespace ostrel::app

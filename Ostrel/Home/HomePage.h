#pragma once
// The home page: the saved clients as cards grouped by folder, with the filter, the
// favourites bar, the action row and the notices above them. Before sign-in it is a frame that
// says to sign in. Only the filter text is its own; `reload()` reads the rest afresh, keeping
// the filter. Main thread.

#include "Ostrel/App/WindowHost.h"

#include <QWidget>

class QVBoxLayout;

namespace ostrel::app {

class PlainField;

// Cards in adaptive columns 270 to 320 wide, 12 apart in both directions, from the top left.
class CardGrid : public QWidget {
public:
    explicit CardGrid(QList<QWidget*> cards, QWidget* parent = nullptr);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    int columnsFor(int width) const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int place(int width, bool move) const;
    QList<QWidget*> m_cards;
};

class HomePage : public QWidget {
public:
    explicit HomePage(WindowHost& host, QWidget* parent = nullptr);
    void reload();
    PlainField* filterField() const { return m_filter; }
    QString filter() const;
    void setFilter(const QString& text);

private:
    void build();
    void fillBody();

    WindowHost& m_host;
    PlainField* m_filter = nullptr;
    QVBoxLayout* m_notices = nullptr;
    QVBoxLayout* m_body = nullptr;
    bool m_signedIn = false;
};

} // namespace ostrel::app

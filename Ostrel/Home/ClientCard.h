#pragma once
// A saved client as a card of the home page (colour bar, name, kind, address, Connect and for
// SSH clients Files and Transfer, the actions menu), and the row of pinned favourites, full on
// the home page and compact in the top strip. Both are rebuilt whenever the page redraws and
// keep no state. Main thread.

#include "Ostrel/App/WindowHost.h"

#include <QAbstractButton>
#include <QWidget>

namespace ostrel::app {

class ClientCard : public QWidget {
public:
    ClientCard(WindowHost& host, data::ClientRow client, QWidget* parent = nullptr);
    const data::ClientRow& client() const { return m_client; }
    QColor barColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    WindowHost& m_host;
    data::ClientRow m_client;
};

enum class BarForm : uint8_t { Full, Compact };

class FavoriteChip : public QAbstractButton {
public:
    FavoriteChip(const data::FavoriteRow& favorite, BarForm form, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    BarForm m_form;
};

class FavoritesBar : public QWidget {
public:
    FavoritesBar(WindowHost& host, BarForm form, QWidget* parent = nullptr);
    // No favourites: the bar shows nothing at all.
    bool isEmpty() const { return m_empty; }

private:
    bool m_empty = true;
};

} // namespace ostrel::app

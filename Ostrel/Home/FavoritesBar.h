#pragma once
// The row of pinned favourites, full on the home page and compact in the top strip. It is
// rebuilt whenever the page redraws and keeps no state; the client cards are ClientCards.h's.
// Main thread.

#include "Ostrel/App/WindowHost.h"

#include <QAbstractButton>
#include <QWidget>

namespace ostrel::app {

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

#pragma once
// A sheet whose content is a Qt widget, made when the sheet is presented. Features wrap their
// dialogs in one of these for AppState::sheet; the presenter shows what make() returns and
// owns it from then on.

#include "Ostrel/App/Actions.h"

#include <QWidget>

#include <functional>
#include <utility>

namespace ostrel::app {

class WidgetSheet : public SheetContent {
public:
    explicit WidgetSheet(std::function<QWidget*()> make) : m_make(std::move(make)) {}
    QWidget* make() const { return m_make ? m_make() : nullptr; }

private:
    std::function<QWidget*()> m_make;
};

} // namespace ostrel::app

#pragma once
// The completion popup drawn over a tab's terminal view: one row per suggestion (icon, title,
// description), the detail box of the selected row, the key hint and a wrapping status line,
// in a rounded box 260 to 560 points wide and as tall as its content. It never takes the
// keyboard focus: the terminal view keeps it and hands the popup's keys to the controller; a
// click on a row is reported to the model. Main thread only.

#include "Ostrel/Completion/CompletionPopupModel.h"

#include <QWidget>

#include <vector>

namespace ostrel::app {

class CompletionPopup : public QWidget {
public:
    static constexpr int MinWidth = 260;
    static constexpr int MaxWidth = 560;
    static constexpr int MaxTitleWidth = 240;

    CompletionPopup(CompletionPopupModel& model, QWidget* parent);

    QSize sizeHint() const override;
    // The rectangles of the rows in the popup's own coordinates, top to bottom.
    std::vector<QRect> rowRects() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    struct Layout;
    Layout layout() const;

    CompletionPopupModel& m_model;
};

} // namespace ostrel::app

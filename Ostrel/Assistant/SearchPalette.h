#pragma once
// The search-or-ask palette floating over the main window: one text field matched at once
// against the open tabs, saved clients, snippets and the application's places, with an entry
// that hands the text to the assistant. The center holds whether it shows, its text, the
// entries and what running one does; the palette adds the look, the highlighted row and the
// keys. The entries are the rows of one model drawn by one list view, however many tabs are
// open. Main thread.

#include "Ostrel/UI/Observations.h"

#include <QWidget>

#include <memory>
#include <vector>

class QLineEdit;
class QListView;

namespace ostrel::app {

class AppState;
class AssistantCenter;
class SearchPalette;

// The overlay of the whole window (a child that follows its parent's size, above the content):
// nothing without an assistant center (not signed in).
class SearchOverlay : public QWidget {
public:
    explicit SearchOverlay(const std::shared_ptr<AppState>& app, QWidget* parent = nullptr);
    SearchPalette* palette() const { return m_palette; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void follow();

    std::shared_ptr<AssistantCenter> m_center;
    SearchPalette* m_palette = nullptr;
    Observations m_observations;
};

class SearchPalette : public QWidget {
public:
    explicit SearchPalette(std::shared_ptr<AssistantCenter> center, QWidget* parent = nullptr);
    static constexpr int Width = 560;
    class Hits;   // the entries' model

    QLineEdit* field() const { return m_field; }
    int index() const { return m_index; }
    int listHeight() const;       // 0 without entries
    int rowCount() const;
    QListView* list() const { return m_list; }
    // The palette has been shown: the field takes the focus, the first row is highlighted.
    void shown();
    void redraw();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void move(int by);
    void submit();

    std::shared_ptr<AssistantCenter> m_center;
    QLineEdit* m_field = nullptr;
    QWidget* m_line = nullptr;
    QListView* m_list = nullptr;
    Hits* m_hits = nullptr;
    int m_index = 0;
};

} // namespace ostrel::app

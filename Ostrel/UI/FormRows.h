#pragma once
// The rows every form is built from: a caption over a control (Labeled) and a menu over an
// ordered list of labelled values (Choice). A Choice writes its bound value only when the
// person picks an entry; reading a value that matches no entry shows no entry and writes
// nothing. Neither keeps state of its own: the owner calls refresh() after its model changed.
// Main thread.

#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Published.h"

#include <QComboBox>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::app {

// A read and a write of one value held elsewhere (a model's field, a rule over a model).
template <class V> struct Binding {
    std::function<V()> get;
    std::function<void(V)> set;
};

// The binding of a published field; the field must outlive the binding's users.
template <class V> Binding<V> bind(Published<V>& field)
{
    return {[&field] { return field.get(); }, [&field](V value) { field.set(std::move(value)); }};
}

// The caption, 11 medium in Theme::muted, 4 above the content. The caption never widens the
// row: a long one is cut, and the control keeps its width.
class Labeled : public QWidget {
public:
    Labeled(const QString& title, QWidget* content, QWidget* parent = nullptr);
    ThemedLabel* caption() const { return m_caption; }
    QWidget* content() const { return m_content; }

private:
    ThemedLabel* m_caption;
    QWidget* m_content;
};

template <class V> using ChoiceItems = std::vector<std::pair<std::string, V>>;

class Choice : public QComboBox {
public:
    // `headers`: section titles shown before the item of the given position, not selectable.
    template <class V>
    Choice(Binding<V> selection, ChoiceItems<V> items, std::vector<std::pair<size_t, std::string>> headers = {},
           QWidget* parent = nullptr)
        : QComboBox(parent)
    {
        auto shared = std::make_shared<ChoiceItems<V>>(std::move(items));
        m_find = [shared, get = selection.get]() -> int {
            const V current = get();
            for (size_t i = 0; i < shared->size(); ++i)
                if ((*shared)[i].second == current)
                    return static_cast<int>(i);
            return -1;
        };
        m_pick = [shared, set = selection.set](int item) { set((*shared)[static_cast<size_t>(item)].second); };
        std::vector<std::string> labels;
        for (const auto& item : *shared)
            labels.push_back(item.first);
        fill(labels, headers);
    }

    // Shows the entry whose value equals the bound value, or none.
    void refresh();
    // The item the menu shows, or -1; item positions, not rows of the menu.
    int shownItem() const;
    // What a person's pick of the item does; for tests that stand in for the menu.
    void pick(int item);
    // The labels of the items, in order (headers left out).
    QStringList itemLabels() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void fill(const std::vector<std::string>& labels, const std::vector<std::pair<size_t, std::string>>& headers);
    int rowOf(int item) const;

    std::function<int()> m_find;
    std::function<void(int)> m_pick;
    std::vector<int> m_itemOfRow;   // -1 for a header row
};

// A menu whose entries the caller fills and reads itself (a list loaded at run time), drawn
// like Choice; with no entry chosen it shows its placeholder text.
class MenuBox : public QComboBox {
public:
    explicit MenuBox(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
};

// A borderless button that is only its text, in one theme colour at a fixed size (the forms'
// "Advanced" switch and their links). Return never presses it.
class TextButton : public QPushButton {
public:
    TextButton(const QString& text, int pixelSize, ThemeColor color, QWidget* parent = nullptr);
    void setColor(ThemeColor color);
    const ThemeColor& color() const { return m_color; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ThemeColor m_color;
};

// A text that wraps onto as many lines as it needs, in the system font at `pixelSize`.
ThemedLabel* noteLabel(const QString& text, int pixelSize, ThemeColor color, QWidget* parent = nullptr);

} // namespace ostrel::app

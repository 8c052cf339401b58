#pragma once
// The AI models page: the configured models in the order the assistant tries them, each a row
// with its status, detail line, two options and its buttons; the ways to add a model (the plan
// cards, one button per API kind opening the provider dialog); and the month's spending with
// the cap. The page reads the models model and calls it; its column is built afresh whenever the
// model's version changes. Main thread.

#include "Ostrel/Assistant/ModelsModel.h"
#include "Ostrel/UI/Observations.h"

#include <QLayout>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace ostrel::app {

class ThemedLabel;

class AppState;
class PlainField;

// Children left to right at their natural size, a new line when the next would pass the right
// edge; the first child of a line never wraps. Spacing between children and between lines.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(int spacing, QWidget* parent = nullptr);
    ~FlowLayout() override;

    // The measuring rule on its own: the size for these child sizes within `width` (600 when
    // none is proposed); always the whole width.
    static QSize measure(const std::vector<QSize>& children, std::optional<int> width, int spacing);
    // Where each child goes inside `bounds`.
    static std::vector<QPoint> place(const std::vector<QSize>& children, const QRect& bounds, int spacing);

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(m_items.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;

private:
    std::vector<QSize> sizes() const;
    std::vector<QLayoutItem*> m_items;
    int m_spacing;
};

// One quiet button per item; pressing one gives its position.
class FlowButtons : public QWidget {
public:
    FlowButtons(const std::vector<std::string>& items, std::function<void(size_t)> tap, QWidget* parent = nullptr);
};

class ModelsPage : public QWidget {
public:
    explicit ModelsPage(const std::shared_ptr<AppState>& app, QWidget* parent = nullptr);
};

class ModelsPageBody : public QWidget {
public:
    ModelsPageBody(std::shared_ptr<ModelsModel> model, std::weak_ptr<AppState> app, QWidget* parent = nullptr);
    ~ModelsPageBody() override;
    QWidget* column() const { return m_column; }
    // Opens the provider dialog as the root state's sheet.
    static void openDialog(const std::weak_ptr<AppState>& app, const std::shared_ptr<ModelsModel>& model,
                           const ai::ProviderDescriptor& desc, ai::ProviderEntryPtr entry);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuild();
    void refreshNote();

    std::shared_ptr<ModelsModel> m_model;
    std::weak_ptr<AppState> m_app;
    QWidget* m_column = nullptr;
    QVBoxLayout* m_columnLayout = nullptr;
    ThemedLabel* m_note = nullptr;
    QLabel* m_summary = nullptr;
    Observations m_observations;
    std::map<std::string, QString> m_codes;     // the plan cards' code fields, by plan kind
};

// The spending section: the headline, the cap row and the month's usage.
class Spending : public QWidget {
public:
    explicit Spending(std::shared_ptr<ModelsModel> model, QWidget* parent = nullptr);
    static std::string headline(const ModelsModel& model);
    PlainField* capField() const { return m_cap; }

private:
    void refresh();
    std::shared_ptr<ModelsModel> m_model;
    QLabel* m_headline = nullptr;
    QWidget* m_table = nullptr;
    QVBoxLayout* m_layout = nullptr;
    PlainField* m_cap = nullptr;
    Observations m_observations;
};

} // namespace ostrel::app

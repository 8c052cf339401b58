#pragma once
// The Audit log page: the filter panel bound to the page model's form, the status block with
// the note and the chain verification line, the totals, and the result list. The list is an
// item view whose delegate paints each row only when it scrolls into view, so a large log
// costs a filter pass per change, never a widget per row. Main thread.

#include "Ostrel/Audit/AuditPageModel.h"
#include "Ostrel/UI/Observations.h"

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QListView;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace ostrel::app {

class AppState;
class Choice;
class Labeled;
class PlainField;
class StyledButton;
class TextButton;
class ThemedLabel;

// The list's lines as an item model; a row's texts are made the first time it is painted.
class AuditListModel : public QAbstractListModel {
public:
    enum Role { KindRole = Qt::UserRole + 1 };

    void reset(std::vector<AuditListItem> items, std::optional<data::Guid> me, platform::TimeZone zone);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const AuditListItem& item(int row) const { return m_items[static_cast<size_t>(row)]; }
    const AuditRowText& text(int row) const;
    // How many rows' texts were made since the last reset.
    size_t made() const { return m_made; }

private:
    std::vector<AuditListItem> m_items;
    mutable std::vector<std::optional<AuditRowText>> m_texts;
    mutable size_t m_made = 0;
    std::optional<data::Guid> m_me;
    platform::TimeZone m_zone = platform::TimeZone::utc();
};

class AuditRowDelegate : public QStyledItemDelegate {
public:
    explicit AuditRowDelegate(AuditListModel* rows, QObject* parent = nullptr) : QStyledItemDelegate(parent), m_rows(rows) {}
    void setLayout(bool narrow, int width);
    bool narrow() const { return m_narrow; }
    int height(int row) const;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    AuditListModel* m_rows;
    bool m_narrow = false;
    int m_width = 800;
};

class AuditPage : public QWidget {
public:
    explicit AuditPage(std::shared_ptr<AppState> app, QWidget* parent = nullptr);
    ~AuditPage() override;

    AuditPageModel& model() { return *m_model; }
    AuditListModel* rows() const { return m_rows; }
    AuditRowDelegate* delegate() const { return m_delegate; }
    QListView* list() const { return m_list; }
    QScrollArea* scroll() const { return m_scroll; }
    // Redraws now instead of with the next turn of the event loop.
    void redrawNow();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildFilters();
    QWidget* buildMore();
    QWidget* cell(const QString& caption, int width, QWidget* control);
    // A picker whose rows depend on the log or the form: rebuilt only when they change.
    QWidget* dynamicChoice(const QString& caption, int width, const std::string& key);
    void fillChoice(const std::string& key, const AuditChoices& items,
                    std::function<std::optional<std::string>()> get, std::function<void(std::optional<std::string>)> set);
    void scheduleRedraw();
    void redraw();
    void layoutList();

    std::shared_ptr<AppState> m_app;
    std::unique_ptr<AuditPageModel> m_model;
    Observations m_watch;
    bool m_pending = false;
    bool m_syncing = false;

    QScrollArea* m_scroll = nullptr;
    PlainField* m_search = nullptr;
    PlainField* m_account = nullptr;
    PlainField* m_dateFrom = nullptr;
    PlainField* m_dateTo = nullptr;
    PlainField* m_timeFrom = nullptr;
    PlainField* m_timeTo = nullptr;
    QCheckBox* m_aiOnly = nullptr;
    QCheckBox* m_failedOnly = nullptr;
    QCheckBox* m_outside = nullptr;
    TextButton* m_moreButton = nullptr;
    QWidget* m_more = nullptr;
    QWidget* m_range = nullptr;
    QWidget* m_pill = nullptr;
    QHBoxLayout* m_rangeRow = nullptr;
    std::vector<Choice*> m_fixed;
    struct Dynamic {
        QHBoxLayout* holder = nullptr;
        Choice* choice = nullptr;
        AuditChoices items;
    };
    std::map<std::string, Dynamic> m_dynamic;
    StyledButton* m_deleteSaved = nullptr;
    ThemedLabel* m_status = nullptr;
    QLabel* m_note = nullptr;
    QLabel* m_verify = nullptr;
    StyledButton* m_showEntry = nullptr;
    QLabel* m_totals = nullptr;
    QWidget* m_listCard = nullptr;
    AuditListModel* m_rows = nullptr;
    AuditRowDelegate* m_delegate = nullptr;
    QListView* m_list = nullptr;
    StyledButton* m_moreRows = nullptr;
};

} // namespace ostrel::app

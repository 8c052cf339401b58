#pragma once
// A list model over rows that a view reads afresh after every change: replace() lines the new
// rows up with the shown ones (the same rows at the start and at the end stay; what lies
// between goes out and comes in) and tells the view only that, and which of the staying rows
// now read differently. One edit in ten thousand rows redraws one row; nothing is reset.
// `Row` answers sameItem() (the same thing shown, perhaps changed) and operator== (shown the
// same). Subclasses give data(). Main thread.

#include <QAbstractListModel>

#include <cstddef>
#include <utility>
#include <vector>

namespace ostrel::app {

template <class Row> class RowsModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
    }
    const std::vector<Row>& rows() const { return m_rows; }
    const Row& row(int at) const { return m_rows.at(static_cast<size_t>(at)); }
    const Row* rowAt(const QModelIndex& index) const
    {
        return index.isValid() && !index.parent().isValid() && index.row() < rowCount() ? &m_rows[size_t(index.row())]
                                                                                      : nullptr;
    }
    // The row of an index of any model: none unless a model of these rows made it (a
    // delegate is handed the index alone).
    static const Row* rowOf(const QModelIndex& index)
    {
        const auto* model = dynamic_cast<const RowsModel*>(index.model());
        return model ? model->rowAt(index) : nullptr;
    }
    // The first row `matches` takes; invalid when none does.
    template <class Matches> QModelIndex indexWhere(Matches matches) const
    {
        for (size_t i = 0; i < m_rows.size(); ++i)
            if (matches(m_rows[i]))
                return index(static_cast<int>(i));
        return {};
    }

    void replace(std::vector<Row> rows)
    {
        const size_t before = m_rows.size();
        const size_t after = rows.size();
        size_t head = 0;
        while (head < before && head < after && m_rows[head].sameItem(rows[head]))
            ++head;
        size_t tail = 0;
        while (tail < before - head && tail < after - head
               && m_rows[before - 1 - tail].sameItem(rows[after - 1 - tail]))
            ++tail;
        // Which of the staying rows read differently, by their place once the middle is in.
        std::vector<size_t> changed;
        for (size_t i = 0; i < head; ++i)
            if (!(m_rows[i] == rows[i]))
                changed.push_back(i);
        for (size_t k = tail; k-- > 0;)
            if (!(m_rows[before - 1 - k] == rows[after - 1 - k]))
                changed.push_back(after - 1 - k);

        if (before - head - tail > 0) {
            beginRemoveRows({}, int(head), int(before - tail - 1));
            m_rows.erase(m_rows.begin() + std::ptrdiff_t(head), m_rows.begin() + std::ptrdiff_t(before - tail));
            endRemoveRows();
        }
        if (after - head - tail > 0) {
            beginInsertRows({}, int(head), int(after - tail - 1));
            m_rows.insert(m_rows.begin() + std::ptrdiff_t(head),
                          std::make_move_iterator(rows.begin() + std::ptrdiff_t(head)),
                          std::make_move_iterator(rows.begin() + std::ptrdiff_t(after - tail)));
            endInsertRows();
        }
        for (size_t run = 0; run < changed.size();) {
            size_t end = run;
            while (end + 1 < changed.size() && changed[end + 1] == changed[end] + 1)
                ++end;
            for (size_t i = run; i <= end; ++i)
                m_rows[changed[i]] = std::move(rows[changed[i]]);
            emit dataChanged(index(int(changed[run])), index(int(changed[end])));
            run = end + 1;
        }
    }

private:
    std::vector<Row> m_rows;
};

} // namespace ostrel::app

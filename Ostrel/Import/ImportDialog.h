#pragma once
// The client import dialog over its model: the found clients with their ticks and warnings,
// the host keys of known_hosts, the status line and the buttons. Redrawn from the model after
// each change. Main thread.

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QScrollArea;
class QVBoxLayout;

namespace ostrel::app {

class ImportDialogModel;

class ImportDialog : public QWidget {
public:
    ImportDialog(std::shared_ptr<ImportDialogModel> model, std::function<void()> close, QWidget* parent = nullptr);
    ~ImportDialog() override;

    const std::shared_ptr<ImportDialogModel>& model() const { return m_model; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuild();
    QWidget* clientRows();
    QWidget* keySection();
    QWidget* buttons();

    std::shared_ptr<ImportDialogModel> m_model;
    std::function<void()> m_close;
    QVBoxLayout* m_layout;
    QScrollArea* m_scroll = nullptr;
    std::vector<uint64_t> m_observers;
    bool m_queued = false;
};

} // namespace ostrel::app

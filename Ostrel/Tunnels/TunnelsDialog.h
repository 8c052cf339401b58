#pragma once
// The tunnels sheet on screen: the running forwards with Stop, the saved tunnels with Remove
// under a heading that says whether they start by themselves, the form (type, listen port,
// target), the box that saves a started tunnel, the note, Close (Escape) and Start tunnel
// (Return). It observes the model and calls it; nothing else.
// Main thread.

#include "Ostrel/Tunnels/TunnelsModel.h"
#include "Ostrel/UI/Observations.h"

#include <QWidget>

#include <functional>
#include <memory>

class QCheckBox;
class QPushButton;
class QVBoxLayout;

namespace ostrel::app {

class Choice;
class Labeled;
class PlainField;
class ThemedLabel;

class TunnelsDialog : public QWidget {
public:
    // The saved list's headings: over the tunnels that start by themselves, and the others.
    static constexpr const char* startsHeading = "STARTS WITH EVERY CONNECTION";
    static constexpr const char* switchedOffHeading = "SAVED, SWITCHED OFF";

    TunnelsDialog(std::shared_ptr<TunnelsModel> model, std::function<void()> close, QWidget* parent = nullptr);

    const std::shared_ptr<TunnelsModel>& model() const { return m_model; }
    ThemedLabel* title() const { return m_title; }
    Choice* kindChoice() const { return m_kind; }
    PlainField* listenField() const { return m_listen; }
    PlainField* targetField() const { return m_target; }
    Labeled* targetRow() const { return m_targetRow; }
    QCheckBox* keepBox() const { return m_keep; }
    ThemedLabel* noteLabel() const { return m_note; }
    QPushButton* startButton() const { return m_start; }
    QPushButton* closeButton() const { return m_close; }
    // The rows of the running and the saved lists, in order: the saved ones that start by
    // themselves, then the others.
    QList<QWidget*> runningRows() const;
    QList<QWidget*> savedRows() const;

    void closeSheet();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void refreshRunning();
    void refreshSaved();
    QWidget* savedRow(const data::TunnelSpec& tunnel);
    void refreshForm();

    std::shared_ptr<TunnelsModel> m_model;
    std::function<void()> m_closeAction;
    Observations m_watch;
    ThemedLabel* m_title = nullptr;
    QWidget* m_running = nullptr;
    QWidget* m_saved = nullptr;
    Choice* m_kind = nullptr;
    PlainField* m_listen = nullptr;
    PlainField* m_target = nullptr;
    Labeled* m_targetRow = nullptr;
    QCheckBox* m_keep = nullptr;
    ThemedLabel* m_note = nullptr;
    QPushButton* m_start = nullptr;
    QPushButton* m_close = nullptr;
};

} // namespace ostrel::app

#pragma once
// The Qt face of an Alert: headline, body, an optional check box or fields, and the buttons
// with the first one, the default, at the trailing edge. Shown while the application is in
// the background, it floats above other windows, centred, without activating the application.
// A deliberate alert makes "Cancel" the default and the only button the keyboard reaches: the
// others answer a click, and the first one the chord the alert states (Ctrl+Return). Keys that
// were already down when it appeared (their repeats), and every key and click in its first
// moment on screen, go nowhere, so what a person was doing in a terminal never acts on it.

#include "Ostrel/UI/Alert.h"

#include <QDialog>
#include <QList>
#include <QSet>

#include <chrono>
#include <functional>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace ostrel::app {

enum class Activity : uint8_t { Active, Background };

// How long a deliberate alert lets no key act once it shows.
constexpr std::chrono::milliseconds DeliberateQuiet{1000};

class AlertDialog : public QDialog {
public:
    AlertDialog(const Alert& alert, Activity activity, QWidget* parent = nullptr);
    // How it ended; secure fields are cleared once read.
    AlertAnswer takeAnswer();

    const QList<QPushButton*>& buttons() const { return m_buttons; }   // in the alert's order
    const QList<QLineEdit*>& fields() const { return m_fields; }
    QCheckBox* checkbox() const { return m_checkbox; }
    QWidget* fieldStack() const { return m_stack; }
    // The frame of the words the alert quotes, scrolled in its own area; none without them.
    QWidget* outsideFrame() const { return m_outside; }

    // The lines of someone else's words an alert shows, and how long each may be.
    static constexpr int OutsideLines = 20;
    static constexpr int OutsideLineLength = 160;

    void reject() override;

    // Seam: the clock that times the quiet moment; empty restores the steady clock.
    static void setClock(std::function<std::chrono::steady_clock::time_point()> clock);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void press(size_t index);
    void fitScreen(QScrollArea& scroll);
    std::vector<std::string> m_titles;
    QList<QPushButton*> m_buttons;
    QList<QLineEdit*> m_fields;
    QCheckBox* m_checkbox = nullptr;
    QWidget* m_stack = nullptr;
    QWidget* m_outside = nullptr;
    std::optional<size_t> m_pressed;
    bool quiet() const;
    bool m_deliberate = false;
    QSet<int> m_keysDown;   // keys pressed while the alert is up
    std::optional<std::chrono::steady_clock::time_point> m_shownAt;
};

// The presenter the application uses: an AlertDialog run modally.
std::shared_ptr<AlertPresenter> qtAlertPresenter();

} // namespace ostrel::app

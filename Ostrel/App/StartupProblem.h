#pragma once
// The full-window view shown while the application cannot start (or is still starting): the
// problem, or "Starting…", centred on the theme's background. It only informs.

#include <QWidget>

#include <string>

class QLabel;

namespace ostrel::app {

class StartupProblem : public QWidget {
public:
    explicit StartupProblem(const std::string& message, QWidget* parent = nullptr);
    void setMessage(const std::string& message);
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* m_label;
};

} // namespace ostrel::app

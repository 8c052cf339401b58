#include "Ostrel/Home/MainWindow.h"

#include "Ostrel/App/RootWindowHost.h"
#include "Ostrel/Home/MainView.h"

#include <QVBoxLayout>
#include <QWidget>

namespace ostrel::app {

namespace {

// The window owns the host; the view goes first, so nothing of it outlives what it reads.
class MainWindow : public QWidget {
public:
    MainWindow(const std::shared_ptr<AppState>& app, QWidget* terminalArea)
        : m_host(std::make_unique<RootWindowHost>(app))
    {
        setObjectName(QStringLiteral("main"));
        setWindowTitle(QStringLiteral("Ostrel"));
        setAttribute(Qt::WA_DeleteOnClose);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        m_view = new MainView(*m_host, terminalArea, standardPages(), this);
        layout->addWidget(m_view);
        resize(1200, 760);
    }
    ~MainWindow() override { delete m_view; }

private:
    std::unique_ptr<RootWindowHost> m_host;
    MainView* m_view;
};

} // namespace

QWidget* showMainWindow(const std::shared_ptr<AppState>& app, QWidget* terminalArea)
{
    auto* window = new MainWindow(app, terminalArea);
    window->show();
    return window;
}

} // namespace ostrel::app

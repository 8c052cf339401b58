#pragma once
// The SSH scanner page over the open vault's scanner model: the scope and port fields, the
// scan (stop) button, progress, the result table with a name field and Save per row, and the
// adding section. It keeps nothing of its own: every value comes from the model, and a change
// of the model updates the widgets in place, so a field being typed into keeps its focus.
// Without an open vault it says so. Main thread.
//
// Widgets a test looks for carry object names: "scope", "ports", "scan", "progress",
// "progressText", "message", "empty", "selectAll", "folder", "username", "trust", "add",
// "table", and "row:<address>:<port>" for each result row.

#include "Ostrel/UI/Observations.h"

#include <QWidget>

#include <memory>

namespace ostrel::core {
class ScannerModel;
}

namespace ostrel::app {

class AppState;

class ScannerPage : public QWidget {
public:
    explicit ScannerPage(std::shared_ptr<AppState> app, QWidget* parent = nullptr);
    // The model shown, or none without an open vault.
    const std::shared_ptr<core::ScannerModel>& model() const { return m_model; }

    static constexpr const char* title = "SSH scanner";
    static constexpr const char* noVault = "The vault isn't open.";

private:
    void rebuild();

    std::shared_ptr<AppState> m_app;
    std::shared_ptr<core::ScannerModel> m_model;
    QWidget* m_content = nullptr;
    Observations m_watch;
};

} // namespace ostrel::app

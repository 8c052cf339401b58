#pragma once
// The new recovery key dialog on screen: the password step, then the key with Download, Copy,
// the tick and "Use the new key". Redrawn from its model after every change. Main thread.

#include "Ostrel/Settings/NewRecoveryKey.h"

#include <QWidget>

#include <memory>

namespace ostrel::app {

class NewRecoveryKeyDialog : public QWidget {
public:
    explicit NewRecoveryKeyDialog(std::shared_ptr<NewRecoveryKeyModel> model, QWidget* parent = nullptr);
    const std::shared_ptr<NewRecoveryKeyModel>& model() const { return m_model; }
    void rebuild();

private:
    std::shared_ptr<NewRecoveryKeyModel> m_model;
};

} // namespace ostrel::app

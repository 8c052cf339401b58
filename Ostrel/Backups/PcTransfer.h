#pragma once
// Copying the vault to another computer from the Settings page: the card with its button, the
// sending dialog over the origin model (PIN, countdown, Allow, progress, outcome) and this
// computer's display name. Main thread.

#include "OstrelAppCore/VaultCopy/TransferOriginModel.h"

#include <QWidget>

#include <memory>
#include <string>

class QTimer;

namespace ostrel::app {

class AppState;

namespace DeviceName {
    // The demo's made-up name, else this computer's pretty name, else its host name.
    std::string current();
} // namespace DeviceName

namespace PcTransferOpen {
    // Presents the sending dialog; nothing without a session, an open vault or a user id.
    void origin(AppState& app);
} // namespace PcTransferOpen

class TransferOriginDialog : public QWidget {
public:
    TransferOriginDialog(std::weak_ptr<AppState> app, std::shared_ptr<core::TransferOriginModel> model,
                         QWidget* parent = nullptr);
    ~TransferOriginDialog() override;
    const std::shared_ptr<core::TransferOriginModel>& model() const { return m_model; }
    void rebuild();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void closeSheet();
    std::weak_ptr<AppState> m_app;
    std::shared_ptr<core::TransferOriginModel> m_model;
    QTimer* m_ticker;
    bool m_begun = false;
};

// The card of the "MOVE TO ANOTHER PC" section.
QWidget* pcTransferCard(std::weak_ptr<AppState> app);

} // namespace ostrel::app

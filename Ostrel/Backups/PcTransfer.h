#pragma once
// Copying the vault to another computer from the Settings page: the card with its button, the
// sending dialog over the origin model (PIN, countdown, Allow, progress, outcome) and this
// computer's display name. Main thread.

#include "OstrelAppCore/VaultCopy/TransferDestinationModel.h"
#include "OstrelAppCore/VaultCopy/TransferOriginModel.h"

#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>
#include <string>

class QPushButton;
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

class DialogFrame;
class PlainField;
class ThemedLabel;
class StyledButton;

// The receiving dialog: the computers found, a typed address, the PIN, progress and the
// outcome. Its creator owns the model and decides what `close` does. The fields are made once,
// so a refresh of the list never takes the typing away. Main thread.
class TransferDestinationDialog : public QWidget {
public:
    TransferDestinationDialog(std::shared_ptr<core::TransferDestinationModel> model, std::function<void()> close,
                              QWidget* parent = nullptr);
    ~TransferDestinationDialog() override;
    void update();
    PlainField* addressField() const { return m_address; }
    PlainField* pinField() const { return m_pin; }
    StyledButton* cancelButton() const { return m_cancel; }
    StyledButton* startButton() const { return m_start; }
    // The row of each computer found, by "address|port", in the list's order.
    std::vector<QWidget*> foundRows() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void fillFound();
    QPushButton* makeRow(const std::string& key);
    std::shared_ptr<core::TransferDestinationModel> m_model;
    std::function<void()> m_close;
    DialogFrame* m_frame = nullptr;
    QWidget* m_input = nullptr;
    QWidget* m_list = nullptr;
    QWidget* m_working = nullptr;
    QWidget* m_done = nullptr;
    PlainField* m_address = nullptr;
    PlainField* m_pin = nullptr;
    StyledButton* m_cancel = nullptr;
    StyledButton* m_start = nullptr;
    // One row per computer, kept across refreshes (updated in place), so a refresh of the list
    // never takes the keyboard's focus or the pick away.
    std::map<std::string, QPushButton*> m_rows;
    QWidget* m_none = nullptr;
    bool m_listening = false;
};

// The card of the "MOVE TO ANOTHER PC" section.
QWidget* pcTransferCard(std::weak_ptr<AppState> app);

} // namespace ostrel::app

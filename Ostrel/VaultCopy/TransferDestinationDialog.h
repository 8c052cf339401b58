#pragma once
// The receiving side of a PC-to-PC vault copy: the computers found on the network, a typed
// address and the PIN, then the progress. Showing it starts the model's search; taking it away
// ends the search and any copy under way. Its creator decides what `close` does. Main thread.

#include "OstrelAppCore/VaultCopy/TransferDestinationModel.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QVBoxLayout;

namespace ostrel::app {

class DialogFrame;
class PlainField;
class StyledButton;

class TransferDestinationDialog : public QWidget {
public:
    TransferDestinationDialog(std::shared_ptr<core::TransferDestinationModel> model, std::function<void()> close,
                              QWidget* parent = nullptr);
    ~TransferDestinationDialog() override;

    const std::shared_ptr<core::TransferDestinationModel>& model() const { return m_model; }
    PlainField* addressField() const { return m_address; }
    PlainField* pinField() const { return m_pin; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuild();
    std::string shown() const;

    std::shared_ptr<core::TransferDestinationModel> m_model;
    std::function<void()> m_close;
    QVBoxLayout* m_layout = nullptr;
    DialogFrame* m_frame = nullptr;
    PlainField* m_address = nullptr;
    PlainField* m_pin = nullptr;
    bool m_listening = false;
    std::string m_shown;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace ostrel::app

#include "Ostrel/Phone/PairingModel.h"

#include "OstrelAppCore/Phone/PhoneControlService.h"

namespace ostrel::app {

void PairingModel::open(core::PhoneControlService& service)
{
    if (!service.on())
        service.setOn(true);
    offer.set(std::nullopt);
    failed.set(false);
    status.set(waitingText);
    // The window kept from before closes as it is released.
    m_window = service.link().openPairingWindow();
}

void PairingModel::offered(const phonecontrol::PairingOffer& next, std::function<void(bool)> decide)
{
    if (auto earlier = std::exchange(m_decide, nullptr))
        earlier(false);
    m_decide = std::move(decide);
    offer.set(next);
    failed.set(false);
}

void PairingModel::answer(bool allow)
{
    auto decide = std::exchange(m_decide, nullptr);
    offer.set(std::nullopt);
    status.set(allow ? pairingText : waitingText);
    if (decide)
        decide(allow);
}

void PairingModel::finished(bool paired)
{
    offer.set(std::nullopt);
    if (paired) {
        status.set(pairedText);
    } else {
        failed.set(true);
        status.set(failedText);
    }
}

void PairingModel::close()
{
    // The refusal goes first: the last window to close makes the link forget its offers, and
    // with them the request still on screen.
    auto window = std::exchange(m_window, nullptr);
    auto decide = std::exchange(m_decide, nullptr);
    offer.set(std::nullopt);
    if (decide)
        decide(false);
    if (window)
        window->close();
}

} // namespace ostrel::app

#include "Ostrel/Phone/PairingModel.h"

#include "OstrelAppCore/Phone/PhoneControlService.h"

#include <vector>

namespace ostrel::app {

void PairingModel::open(core::PhoneControlService& service)
{
    if (!service.on())
        service.setOn(true);
    // Requests of the window kept from before are refused; that window closes as it is
    // released.
    auto decide = std::exchange(m_decide, nullptr);
    auto waiting = std::exchange(m_waiting, {});
    offer.set(std::nullopt);
    failed.set(false);
    status.set(waitingText);
    if (decide)
        decide(false);
    for (auto& each : waiting)
        each.decide(false);
    m_window = service.link().openPairingWindow();
}

void PairingModel::offered(const phonecontrol::PairingOffer& next, std::function<void(bool)> decide)
{
    if (m_decide && m_waiting.size() >= maxWaiting) {
        decide(false);
        const std::string phone = next.phoneName.empty() ? "a phone" : next.phoneName;
        return refused("Too many requests are waiting, so the one from " + phone +
                       " was turned away. Answer the ones shown, then try again from that phone.");
    }
    m_waiting.push_back({next, std::move(decide)});
    if (!m_decide)
        showNext();
}

void PairingModel::showNext()
{
    if (m_waiting.empty())
        return;
    Waiting next = std::move(m_waiting.front());
    m_waiting.pop_front();
    m_decide = std::move(next.decide);
    m_shownAt = clock();
    offer.set(next.offer);
    failed.set(false);
}

std::chrono::milliseconds PairingModel::untilAllowed() const
{
    if (!m_decide)
        return std::chrono::milliseconds::zero();
    const auto shown = std::chrono::duration_cast<std::chrono::milliseconds>(clock() - m_shownAt);
    return shown >= allowPause ? std::chrono::milliseconds::zero() : allowPause - shown;
}

void PairingModel::answer(bool allow)
{
    if (allow && untilAllowed() > std::chrono::milliseconds::zero())
        return;
    auto decide = std::exchange(m_decide, nullptr);
    const auto answered = offer.get();
    offer.set(std::nullopt);
    status.set(allow ? pairingText : waitingText);
    if (decide)
        decide(allow);
    if (answered)
        refuseRound(answered->round);
    showNext();
}

void PairingModel::refuseRound(uint64_t round)
{
    if (round == 0)
        return;
    std::vector<std::function<void(bool)>> refusing;
    for (auto each = m_waiting.begin(); each != m_waiting.end();) {
        if (each->offer.round == round) {
            refusing.push_back(std::move(each->decide));
            each = m_waiting.erase(each);
        } else {
            ++each;
        }
    }
    for (auto& decide : refusing)
        decide(false);
}

void PairingModel::finished(bool paired)
{
    // A request that came up meanwhile stays on screen for its own answer.
    if (!m_decide)
        offer.set(std::nullopt);
    if (paired) {
        status.set(pairedText);
    } else {
        failed.set(true);
        status.set(failedText);
    }
}

void PairingModel::refused(const std::string& why)
{
    failed.set(true);
    status.set(why);
}

void PairingModel::close()
{
    // The refusals go first: the last window to close makes the link forget its offers, and
    // with them the requests still on screen or waiting.
    auto window = std::exchange(m_window, nullptr);
    auto decide = std::exchange(m_decide, nullptr);
    auto waiting = std::exchange(m_waiting, {});
    offer.set(std::nullopt);
    if (decide)
        decide(false);
    for (auto& each : waiting)
        each.decide(false);
    if (window)
        window->close();
}

} // namespace ostrel::app

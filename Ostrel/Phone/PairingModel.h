#pragma once
// The state of the pairing sheet: the request on screen with its decision, the requests that
// came after it and wait their turn, the status line, and the pairing window it keeps open on
// the link while the sheet is up. The only place that opens pairing windows; the person's
// answers to the link's requests pass through it. Main thread only.

#include "Ostrel/UI/Published.h"
#include "OstrelPhoneControl/PhoneLink.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::core {
class PhoneControlService;
}

namespace ostrel::app {

class PairingModel {
public:
    static constexpr const char* waitingText = "Waiting for your phone…";
    static constexpr const char* pairingText = "Pairing…";
    static constexpr const char* pairedText = "Paired.";
    static constexpr const char* failedText =
        "The phone couldn't be paired. The request may have run out (5 minutes) or Ostrel couldn't reach its "
        "server. Try again from the phone.";

    // How long a request is on screen before Allow takes it: a click or a key meant for what
    // was there before (the request just answered, the waiting sheet's Close) never allows the
    // request that came up in its place, which the person has not compared yet.
    static constexpr std::chrono::milliseconds allowPause{1000};
    // How many requests wait behind the one on screen: whoever holds the person's session can
    // write requests faster than anyone answers them, so one more is turned away, by name.
    static constexpr size_t maxWaiting = 8;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    Published<std::optional<phonecontrol::PairingOffer>> offer;
    // The model's clock; tests set their own.
    Clock clock = [] { return std::chrono::steady_clock::now(); };
    Published<std::string> status{waitingText};
    Published<bool> failed{false};

    // Switches phone control on when it is off, starts afresh and opens a pairing window.
    void open(core::PhoneControlService& service);
    // A request to show. One already on screen stays until it is answered; this one waits its
    // turn, so a request written just after the phone's cannot push the phone's away. Past
    // maxWaiting it is refused, and the status line names its phone.
    void offered(const phonecontrol::PairingOffer& offer, std::function<void(bool)> decide);
    // Answers the request on screen, and refuses the waiting ones of the same relay round; the
    // next waiting one comes up. Allow before the request has been on screen for allowPause is
    // not taken: the request stays.
    void answer(bool allow);
    // How long until Allow takes the request on screen; zero when it does, or nothing is shown.
    std::chrono::milliseconds untilAllowed() const;
    void finished(bool paired);
    // A request refused without asking: the sentence goes on the status line as an error.
    void refused(const std::string& why);
    // Closes the window; the request on screen and every waiting one are refused.
    void close();
    bool windowOpen() const { return m_window != nullptr; }

private:
    struct Waiting {
        phonecontrol::PairingOffer offer;
        std::function<void(bool)> decide;
    };
    void showNext();
    void refuseRound(uint64_t round);

    std::shared_ptr<phonecontrol::PairingWindow> m_window;
    std::function<void(bool)> m_decide;
    std::chrono::steady_clock::time_point m_shownAt;
    std::deque<Waiting> m_waiting;
};

} // namespace ostrel::app

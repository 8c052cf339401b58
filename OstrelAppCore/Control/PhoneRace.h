#pragma once
// An approval question put to the person in two places at once, the on-screen alert and the
// paired phones: whichever answers first decides. The phone side is reached only through the
// small interfaces below, which the phone control service implements; without one the alert
// runs alone. DialogHandle is the one object both sides share: the phone side closes the alert
// through it, and its lock makes "a phone answered" and "the alert finished" exclusive.

#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/Error.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {

struct PhoneAnswer {
    bool allow = false;
    std::optional<std::string> note;
    std::string phoneName;                  // empty for a question that expired
    std::optional<std::string> remember;    // "hour", "session" or none
    bool operator==(const PhoneAnswer&) const = default;
};

// A question on its way to the phones.
struct PhonePrompt {
    std::string kind;                       // "allow", "delete", "team"
    std::string source;
    std::string title;
    std::string body;
    std::optional<std::string> tool;
    std::optional<std::string> target;
    std::string session;
    std::optional<std::vector<std::string>> choices;   // none: the phone's full set
    bool destructive = false;
    bool operator==(const PhonePrompt&) const = default;
};

// One question sent to the phones.
class PhoneAsk {
public:
    virtual ~PhoneAsk() = default;
    // Blocks until a phone answers (an expiry answers as a refusal from an empty phone name);
    // none when the question ended without an answer (withdrawn, phone control stopped).
    virtual std::optional<PhoneAnswer> answer() = 0;
    virtual void withdraw() = 0;            // the phones are told "withdrawn"
    virtual void answeredHere() = 0;        // the phones are told "answered_elsewhere"
};

// Too many questions already wait on the phones.
class PhoneTooManyWaiting : public ostrel::Error {
public:
    PhoneTooManyWaiting() : Error("Too many questions are waiting on your phones. Answer or wait for them, then try again.") {}
};

// The phone side of the approval questions.
class ToolPhone {
public:
    virtual ~ToolPhone() = default;
    // None when phone questions are off for this source, nothing is paired or phone control
    // is inactive. Throws PhoneTooManyWaiting or the sending error.
    virtual std::shared_ptr<PhoneAsk> ask(const PhonePrompt& prompt) = 0;
    // The line the alert shows when the question went to phones too.
    virtual std::string footnote() const = 0;
};

class DialogHandle {
public:
    // Called by the alert before it shows: false (and nothing stored) when a phone has
    // answered already, so the alert must not show.
    bool install(std::function<void()> closer);
    void phoneAnswered(const PhoneAnswer& answer);
    // Ends the alert without a phone answer (a caller's timer, a cancelled call).
    void closeLocal();
    bool waitForPhone(platform::Clock::duration timeout);
    std::optional<PhoneAnswer> phoneAnswer() const;
    // Marks the local side finished and gives the phone answer that decided, if any.
    std::optional<PhoneAnswer> finish();

private:
    mutable std::mutex m_mutex;     // guards the fields below; no closer runs under it
    std::condition_variable m_arrived;
    std::function<void()> m_closer;
    std::optional<PhoneAnswer> m_phone;
    bool m_finished = false;
    bool m_closedLocally = false;
};

struct RaceResult {
    bool yes = false;
    std::optional<PhoneAnswer> phone;
    bool operator==(const RaceResult&) const = default;
};

namespace PhoneRace {
    // `ask` is the question already sent to phones (none: nothing was sent); `local` shows the
    // alert and returns its decision; `timedOut` is asked only when the alert ended without a
    // phone answer. Cancelling `cancel` closes the alert as a refusal and withdraws the phone
    // question; so does an exception from `local`, which then goes on to the caller.
    RaceResult run(const std::shared_ptr<PhoneAsk>& ask, const std::function<bool()>& timedOut,
                   const std::function<bool(DialogHandle&)>& local, const platform::CancelToken& cancel = {});
} // namespace PhoneRace

} // namespace ostrel::core

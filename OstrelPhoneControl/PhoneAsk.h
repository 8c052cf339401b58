#pragma once
// One approval question sent to the phones. Whoever takes it out of the link's waiting table
// ends it (a phone's answer, the dialog on this computer, the asker giving up, the expiry
// sweep, a delivery to no phone, the link stopping); complete() keeps the first outcome, so a
// question ends exactly once and every waiter sees the same outcome.

#include "OstrelPhoneControl/PhoneTime.h"
#include "OstrelPhoneControl/PhoneValues.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::phonecontrol {

class PhoneLink;

class PhoneAsk : public std::enable_shared_from_this<PhoneAsk> {
public:
    PhoneAsk(std::string id, PhonePrompt prompt, PhoneTime expiresAt, std::weak_ptr<PhoneLink> link,
             std::vector<Uuid> pairIds);

    const std::string& id() const { return m_id; }
    const PhonePrompt& prompt() const { return m_prompt; }
    PhoneTime expiresAt() const { return m_expiresAt; }
    const std::vector<Uuid>& pairIds() const { return m_pairIds; }

    // Blocks until the question has its outcome: a phone's answer, or none. Any number of
    // threads may wait; never call it on the main thread.
    std::optional<PhoneAnswer> answer();
    // The same, giving none also when the limit passes first.
    std::optional<PhoneAnswer> answerWithin(std::chrono::milliseconds limit);
    bool isCompleted();
    // The dialog on this computer answered first: the question is withdrawn from the phones
    // with "answered_elsewhere".
    void answeredHere();
    // The asker stopped waiting: withdrawn with "withdrawn".
    void withdraw();
    // Sets the outcome once; later calls change nothing.
    void complete(std::optional<PhoneAnswer> outcome);

private:
    const std::string m_id;
    const PhonePrompt m_prompt;
    const PhoneTime m_expiresAt;
    const std::weak_ptr<PhoneLink> m_link;
    const std::vector<Uuid> m_pairIds;

    // Guards m_finished and m_value; never held while a waiter is woken.
    std::mutex m_lock;
    std::condition_variable m_done;
    bool m_finished = false;
    std::optional<PhoneAnswer> m_value;
};

} // namespace ostrel::phonecontrol

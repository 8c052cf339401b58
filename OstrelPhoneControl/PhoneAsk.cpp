#include "OstrelPhoneControl/PhoneAsk.h"

#include "OstrelPhoneControl/PhoneLink.h"

namespace ostrel::phonecontrol {

PhoneAsk::PhoneAsk(std::string id, PhonePrompt prompt, PhoneTime expiresAt, std::weak_ptr<PhoneLink> link,
                   std::vector<Uuid> pairIds)
    : m_id(std::move(id)), m_prompt(std::move(prompt)), m_expiresAt(expiresAt), m_link(std::move(link)),
      m_pairIds(std::move(pairIds))
{
}

std::optional<PhoneAnswer> PhoneAsk::answer()
{
    std::unique_lock lock(m_lock);
    m_done.wait(lock, [&] { return m_finished; });
    return m_value;
}

std::optional<PhoneAnswer> PhoneAsk::answerWithin(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_lock);
    if (!m_done.wait_for(lock, limit, [&] { return m_finished; }))
        return std::nullopt;
    return m_value;
}

bool PhoneAsk::isCompleted()
{
    std::lock_guard lock(m_lock);
    return m_finished;
}

void PhoneAsk::complete(std::optional<PhoneAnswer> outcome)
{
    {
        std::lock_guard lock(m_lock);
        if (m_finished)
            return;
        m_finished = true;
        m_value = std::move(outcome);
    }
    m_done.notify_all();
}

void PhoneAsk::answeredHere()
{
    if (auto link = m_link.lock())
        link->withdraw(shared_from_this(), "answered_elsewhere");
    else
        complete(std::nullopt);
}

void PhoneAsk::withdraw()
{
    if (auto link = m_link.lock())
        link->withdraw(shared_from_this(), "withdrawn");
    else
        complete(std::nullopt);
}

} // namespace ostrel::phonecontrol

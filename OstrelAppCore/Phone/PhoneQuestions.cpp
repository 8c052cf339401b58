#include "OstrelAppCore/Phone/PhoneQuestions.h"

#include "OstrelAppCore/Phone/PhoneControlService.h"
#include "OstrelPhoneControl/PhoneAsk.h"
#include "OstrelPhoneControl/PhoneErrors.h"

namespace ostrel::core {

std::optional<PhoneAnswer> LinkQuestion::answer()
{
    const auto got = m_ask->answer();
    if (!got)
        return std::nullopt;
    PhoneAnswer out;
    out.allow = got->allow;
    out.note = got->note;
    out.phoneName = got->pairName;
    if (got->scope != phonecontrol::AnswerScope::once)
        out.remember = std::string(phonecontrol::toString(got->scope));
    return out;
}

void LinkQuestion::withdraw()
{
    m_ask->withdraw();
}

void LinkQuestion::answeredHere()
{
    m_ask->answeredHere();
}

std::shared_ptr<PhoneAsk> PhoneToolQuestions::ask(const PhonePrompt& prompt)
{
    phonecontrol::PhonePrompt sent;
    sent.kind = prompt.kind;
    sent.source = prompt.source;
    sent.title = prompt.title;
    sent.body = prompt.body;
    sent.tool = prompt.tool;
    sent.target = prompt.target;
    if (!prompt.session.empty())
        sent.session = prompt.session;
    sent.choices = prompt.choices;
    sent.destructive = prompt.destructive;
    try {
        const auto asked = m_service->ask(std::move(sent));
        return asked ? std::make_shared<LinkQuestion>(asked) : nullptr;
    } catch (const phonecontrol::PhoneLinkError& error) {
        if (error.code() == phonecontrol::PhoneLinkError::tooManyWaiting)
            throw PhoneTooManyWaiting();
        throw;
    }
}

std::string PhoneToolQuestions::footnote() const
{
    return m_service->footnote();
}

} // namespace ostrel::core

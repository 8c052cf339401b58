#pragma once
// The phones as the approval questions see them: a question on the phone link as one the race
// waits on, and the AI tools' side of the phones over this computer's phone control.

#include "OstrelAppCore/Control/PhoneRace.h"

#include <memory>

namespace ostrel::phonecontrol {
class PhoneAsk;
}

namespace ostrel::core {

class PhoneControlService;

class LinkQuestion final : public PhoneAsk {
public:
    explicit LinkQuestion(std::shared_ptr<phonecontrol::PhoneAsk> ask) : m_ask(std::move(ask)) {}
    std::optional<PhoneAnswer> answer() override;
    void withdraw() override;
    void answeredHere() override;

private:
    std::shared_ptr<phonecontrol::PhoneAsk> m_ask;
};

// Sends an AI tool's approval question to the paired phones, when phone control lets AI tools
// ask there. Any thread.
class PhoneToolQuestions final : public ToolPhone {
public:
    explicit PhoneToolQuestions(std::shared_ptr<PhoneControlService> service) : m_service(std::move(service)) {}
    std::shared_ptr<PhoneAsk> ask(const PhonePrompt& prompt) override;
    std::string footnote() const override;

private:
    std::shared_ptr<PhoneControlService> m_service;
};

} // namespace ostrel::core

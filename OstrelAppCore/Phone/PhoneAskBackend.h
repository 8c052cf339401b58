#pragma once
// The assistant as a paired phone reaches it: the models the person allowed for the phone
// (the first 12 chat candidates so marked), answered without tools and with the chat's earlier
// turns, under the same monthly cap and organisation rules as the assistant on this computer.
// The first use of a phone asks the person here; the answer is recorded by the broker. The
// backend keeps no state between calls: each reads the configuration afresh.

#include "OstrelAppCore/AiService/AiService.h"
#include "OstrelPhoneControl/AskBroker.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

class PhoneAskBackend final : public phonecontrol::AskBackend, public std::enable_shared_from_this<PhoneAskBackend> {
public:
    using OnMain = std::function<void(std::function<void()>)>;
    using Reply = std::function<void(bool allowed)>;
    // Asks the person on this computer, then calls the reply once; `gone` ends the question as
    // refused when the phone's request goes.
    using Confirm = std::function<void(const phonecontrol::PhonePair& pair, const platform::CancelToken& gone, Reply reply)>;

    static constexpr std::string_view note = "answers without tools";
    static constexpr size_t maxModels = 12;
    static constexpr size_t maxErrorDetail = 200;
    static constexpr std::string_view capReached = "This month's spending cap for paid models is reached on this Mac.";

    // `onMain` empty: queued on the main queue.
    static std::shared_ptr<PhoneAskBackend> make(std::shared_ptr<AiService> ai, OnMain onMain = {});
    PhoneAskBackend(const PhoneAskBackend&) = delete;
    PhoneAskBackend& operator=(const PhoneAskBackend&) = delete;

    // Set once the broker exists; held weakly, as the broker holds the backend.
    std::weak_ptr<phonecontrol::AskBroker> broker;
    // Called on the main thread; none refuses every phone at once.
    Confirm confirm;

    std::vector<phonecontrol::AskModel> models() override;
    void requestConfirmation(const phonecontrol::PhonePair& pair, const platform::CancelToken& gone) override;
    std::optional<phonecontrol::AskRefusal> refuse(const phonecontrol::AskModel& model) override;
    platform::Channel<std::string> run(const phonecontrol::AskModel& model, const std::vector<phonecontrol::AskTurn>& history,
                                       const std::string& question) override;

    static std::string kindOf(const ai::ProviderEntry& entry);
    static std::vector<phonecontrol::AskModel> models(const ai::ProviderConfig& config);
    struct Text {
        std::string title;
        std::string message;
    };
    static Text confirmationText(const phonecontrol::PhonePair& pair);
    // The answer's text from the assistant's events: each delta, then what the final answer adds
    // to them (all of it when no delta came). An error event ends it with AskFailed("error").
    // Letting go of the stream lets go of the events, which stops the assistant's run.
    static platform::Channel<std::string> answer(platform::Channel<ai::AssistantEvent> events);

private:
    struct Private {};

public:
    PhoneAskBackend(Private, std::shared_ptr<AiService> ai, OnMain onMain);

private:
    const std::shared_ptr<AiService> m_ai;
    const OnMain m_onMain;
};

} // namespace ostrel::core

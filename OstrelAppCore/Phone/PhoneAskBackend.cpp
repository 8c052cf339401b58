#include "OstrelAppCore/Phone/PhoneAskBackend.h"

#include "OstrelAI/Providers/ProviderCatalog.h"
#include "OstrelAI/Providers/ProviderEntries.h"
#include "OstrelAI/Usage/Pricing.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Text.h"

namespace ostrel::core {

using phonecontrol::AskModel;
using phonecontrol::AskTurn;
using phonecontrol::PhonePair;

std::shared_ptr<PhoneAskBackend> PhoneAskBackend::make(std::shared_ptr<AiService> ai, OnMain onMain)
{
    return std::make_shared<PhoneAskBackend>(Private{}, std::move(ai), std::move(onMain));
}

PhoneAskBackend::PhoneAskBackend(Private, std::shared_ptr<AiService> ai, OnMain onMain)
    : m_ai(std::move(ai)),
      m_onMain(onMain ? std::move(onMain) : OnMain([](std::function<void()> work) { platform::MainQueue::post(std::move(work)); }))
{
}

std::string PhoneAskBackend::kindOf(const ai::ProviderEntry& entry)
{
    if (ai::ProviderCatalog::isSubscription(entry.kind))
        return "plan";
    if (entry.kind == "openai_compatible")
        return "local";
    return "api";
}

std::vector<AskModel> PhoneAskBackend::models(const ai::ProviderConfig& config)
{
    std::vector<AskModel> out;
    for (const auto& entry : config.candidates(ai::AiSlot::Chat)) {
        if (!entry->phoneAllowed)
            continue;
        out.push_back({entry->id, ai::ProviderEntries::label(*entry), kindOf(*entry), std::string(note)});
        if (out.size() == maxModels)
            break;
    }
    return out;
}

std::vector<AskModel> PhoneAskBackend::models()
{
    return models(*m_ai->loadNow());
}

PhoneAskBackend::Text PhoneAskBackend::confirmationText(const PhonePair& pair)
{
    return {"Let your phone use this computer's assistant?",
            pair.peerName
                + " wants to use this computer's assistant. Its questions and answers stay between your devices. "
                  "Allow?\n\nIt answers with the models you allow for your phone in Your models, without tools: it "
                  "can't see or run anything on this computer."};
}

void PhoneAskBackend::requestConfirmation(const PhonePair& pair, const platform::CancelToken& gone)
{
    m_onMain([weak = weak_from_this(), pair, gone] {
        const auto self = weak.lock();
        if (!self)
            return;
        if (!self->confirm) {
            if (const auto owner = self->broker.lock())
                owner->confirmed(pair.pairId, gone, false);
            return;
        }
        self->confirm(pair, gone, [broker = self->broker, id = pair.pairId, gone](bool allowed) {
            if (const auto owner = broker.lock())
                owner->confirmed(id, gone, allowed);
        });
    });
}

std::optional<phonecontrol::AskRefusal> PhoneAskBackend::refuse(const AskModel& model)
{
    const auto config = m_ai->loadNow();
    const auto entry = config->find(model.id);
    if (!entry)
        return std::nullopt;
    if (ai::Pricing::isCapped(*entry) && config->monthlyCapUsd && m_ai->spentThisMonthNow() >= *config->monthlyCapUsd)
        return phonecontrol::AskRefusal{"limit", std::string(capReached)};
    return std::nullopt;
}

platform::Channel<std::string> PhoneAskBackend::run(const AskModel& model, const std::vector<AskTurn>& history,
                                                   const std::string& question)
{
    std::vector<AiService::PhoneTurn> turns;
    for (const auto& turn : history)
        turns.emplace_back(turn.question, turn.answer);
    auto request = AiService::phoneRequest(turns, question, model.id, m_ai->teamProviderGate(std::nullopt));
    return answer(m_ai->runner().ask(std::move(request)));
}

platform::Channel<std::string> PhoneAskBackend::answer(platform::Channel<ai::AssistantEvent> events)
{
    struct State {
        platform::Channel<ai::AssistantEvent> events;
        std::string sent;
        bool ended = false;
    };
    auto state = std::make_shared<State>();
    state->events = std::move(events);
    // Made on the broker's thread as it reads; the events buffer without limit meanwhile.
    return platform::Channel<std::string>::pulling(
        [state](const platform::CancelToken& cancel) -> std::optional<std::string> {
            while (!state->ended) {
                cancel.throwIfCancelled();
                auto event = state->events.next(cancel);
                if (!event)
                    break;
                if (const auto* text = std::get_if<ai::TextEvent>(&*event)) {
                    state->sent += text->text;
                    return text->text;
                }
                if (const auto* final = std::get_if<ai::AnswerEvent>(&*event)) {
                    state->ended = true;
                    state->events.close();
                    const std::string& whole = final->text;
                    if (whole.size() > state->sent.size() && whole.compare(0, state->sent.size(), state->sent) == 0)
                        return whole.substr(state->sent.size());
                    if (state->sent.empty())
                        return whole;
                    break;
                }
                if (const auto* error = std::get_if<ai::ErrorEvent>(&*event)) {
                    state->ended = true;
                    state->events.close();
                    const std::string& said = error->notes.empty() ? error->message : error->notes.back();
                    throw phonecontrol::AskFailed("error", platform::Text::prefixGraphemes(said, maxErrorDetail));
                }
            }
            state->ended = true;
            return std::nullopt;
        });
}

} // namespace ostrel::core

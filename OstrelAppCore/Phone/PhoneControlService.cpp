#include "OstrelAppCore/Phone/PhoneControlService.h"

#include "OstrelAI/Redactor.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"

#include <algorithm>
#include <charconv>

namespace ostrel::core {

using data::JSONObject;
using data::JSONValue;
using phonecontrol::PhoneLink;

namespace {

const char* const On = "on";

// A base-10 whole number with an optional sign, nothing else.
std::optional<int64_t> wholeNumber(const std::string& text)
{
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return negative ? -value : value;
}

} // namespace

std::shared_ptr<PhoneControlService> PhoneControlService::make(Options options)
{
    std::shared_ptr<PhoneControlService> service(new PhoneControlService(options));
    service->wire(options);
    return service;
}

PhoneControlService::PhoneControlService(Options& options)
    : m_store(options.store), m_log(options.log),
      m_onMain(options.onMain ? options.onMain : OnMain([](std::function<void()> work) { platform::MainQueue::post(std::move(work)); }))
{
}

void PhoneControlService::wire(Options& options)
{
    m_registry = std::make_shared<phonecontrol::PairRegistry>(m_store, options.deviceId);
    // The log takes the wall-clock time of each line, not the link's clock.
    auto log = m_log;
    m_link = std::make_shared<PhoneLink>(
        options.relay, m_registry, options.deviceId, options.pcName, options.clock,
        [log](const std::string& line) {
            if (log)
                log->write(line, std::chrono::system_clock::now());
        },
        options.random, options.sleep, options.fastPoll, options.slowPoll);

    const std::weak_ptr<PhoneControlService> weak = weak_from_this();
    const OnMain onMain = m_onMain;
    m_link->setRedactor([](const std::string& text) { return ai::Redactor::redact(text); });
    m_link->setAudit([onMain, audit = options.audit](const std::string& event, const std::optional<std::string>& target,
                                                      const std::optional<JSONObject>& detail) {
        if (!audit)
            return;
        onMain([audit, event, target, detail] {
            audit(event, target, detail ? std::optional<JSONValue>(json(*detail)) : std::nullopt);
        });
    });
    m_link->setIsActive([weak] {
        const auto self = weak.lock();
        return self && self->active();
    });
    m_link->setOnMessage([weak](const phonecontrol::PhoneTextMessage& message) {
        if (const auto self = weak.lock())
            return self->take(message);
        return PhoneLink::MessageReply{"unsupported", "This computer isn't taking messages right now."};
    });
    m_link->setPairsChanged([weak, onMain] {
        onMain([weak] {
            if (const auto self = weak.lock())
                if (self->changed)
                    self->changed();
        });
    });
    m_link->setPairingRequested([weak, onMain](const phonecontrol::PairingOffer& offer) {
        onMain([weak, offer] {
            if (const auto self = weak.lock())
                self->offered(offer);
        });
    });
    m_link->setPairingRefused([weak, onMain](const std::string& why) {
        onMain([weak, why] {
            if (const auto self = weak.lock())
                if (self->pairingRefused)
                    self->pairingRefused(why);
        });
    });
    // Loads the stored pairs now, while the store can still be read on this thread.
    (void)m_registry->all();
}

std::optional<std::string> PhoneControlService::get(const char* key)
{
    return m_store->get(key);
}

bool PhoneControlService::on()
{
    return get(enabledSetting) == On;
}

bool PhoneControlService::claudeHook()
{
    return on() && get(claudeSetting) == On;
}

bool PhoneControlService::asksForTools()
{
    return on() && get(mcpSetting) != "off";
}

int PhoneControlService::claudeWaitSeconds()
{
    if (const auto text = get(claudeWaitSetting))
        if (const auto value = wholeNumber(*text); value && *value >= 10 && *value <= 300)
            return static_cast<int>(*value);
    return defaultClaudeWaitSeconds;
}

void PhoneControlService::setOn(bool on)
{
    if (on) {
        m_store->set(enabledSetting, On);
        m_link->start();
    } else {
        m_store->set(enabledSetting, std::nullopt);
        m_link->stop();
    }
}

void PhoneControlService::startIfOn()
{
    if (on())
        m_link->start();
}

void PhoneControlService::stop()
{
    {
        std::lock_guard lock(m_lock);
        m_active = false;
    }
    m_link->stop();
}

bool PhoneControlService::active()
{
    std::lock_guard lock(m_lock);
    return m_active;
}

void PhoneControlService::setClaudeHook(bool on)
{
    m_store->set(claudeSetting, on ? std::optional<std::string>(On) : std::nullopt);
}

void PhoneControlService::setAsksForTools(bool on)
{
    m_store->set(mcpSetting, on ? std::nullopt : std::optional<std::string>("off"));
}

bool PhoneControlService::setClaudeWait(int seconds)
{
    if (seconds < 10 || seconds > 300)
        return false;
    m_store->set(claudeWaitSetting, std::to_string(seconds));
    return true;
}

std::shared_ptr<phonecontrol::PhoneAsk> PhoneControlService::ask(phonecontrol::PhonePrompt prompt)
{
    const bool allowed = prompt.source == phonecontrol::PhonePrompt::sourceClaude ? claudeHook() : asksForTools();
    if (!allowed)
        return nullptr;
    return m_link->ask(std::move(prompt));
}

std::shared_ptr<phonecontrol::AskBroker> PhoneControlService::enableAsks(std::shared_ptr<phonecontrol::AskBackend> backend,
                                                                         phonecontrol::AskBroker::Sleep sleep)
{
    auto broker = phonecontrol::AskBroker::make(m_link, std::move(backend), std::move(sleep));
    {
        std::lock_guard lock(m_lock);
        m_asks = broker;
    }
    m_link->setAsks(broker);
    return broker;
}

std::shared_ptr<phonecontrol::AskBroker> PhoneControlService::asks()
{
    std::lock_guard lock(m_lock);
    return m_asks;
}

std::string PhoneControlService::footnote()
{
    const auto pairs = m_registry->enabled();
    if (pairs.size() == 1)
        return "Also sent to your phone (" + pairs[0].peerName + "). Answer there or here.";
    return "Also sent to your phones. Answer on any of them or here.";
}

void PhoneControlService::queueForClaude(const std::string& text)
{
    std::lock_guard lock(m_lock);
    if (m_forClaude.size() < maxForClaude)
        m_forClaude.push_back({std::nullopt, std::nullopt, text});
}

PhoneLink::MessageReply PhoneControlService::take(const phonecontrol::PhoneTextMessage& message)
{
    if (!claudeHook())
        return {"unsupported",
                "Only Claude Code can take a message, and \"Let Claude Code ask my phone\" is off on this computer."};
    std::lock_guard lock(m_lock);
    if (m_forClaude.size() >= maxForClaude)
        return {"unsupported", "Too many messages are waiting for Claude Code."};
    m_forClaude.push_back({message.pairId, message.id, message.text});
    return {"queued", "Claude Code will see it when it next stops or you next type to it."};
}

std::vector<std::string> PhoneControlService::takeForClaude()
{
    std::vector<Queued> taken;
    {
        std::lock_guard lock(m_lock);
        taken.swap(m_forClaude);
    }
    std::vector<std::string> texts;
    for (auto& entry : taken) {
        if (entry.pair && entry.id)
            detached([link = m_link, pair = *entry.pair, id = *entry.id] {
                link->sendStatus(pair, id, "delivered", "Claude Code has it now.");
            });
        texts.push_back(std::move(entry.text));
    }
    return texts;
}

size_t PhoneControlService::queuedForClaude()
{
    std::lock_guard lock(m_lock);
    return m_forClaude.size();
}

void PhoneControlService::detached(std::function<void()> job)
{
    platform::TaskPool::shared().post(std::move(job));
}

void PhoneControlService::offered(const phonecontrol::PairingOffer& offer)
{
    const auto link = m_link;
    if (!vaultOpen() || !active() || !presentPairing) {
        link->refusePairing(offer.requestId);
        return;
    }
    const std::weak_ptr<PhoneControlService> weak = weak_from_this();
    presentPairing(offer, [weak, id = offer.requestId](bool allowed) {
        const auto self = weak.lock();
        if (!self)
            return;
        // Looked at again when the answer comes: the vault may have closed meanwhile.
        if (allowed && self->vaultOpen() && self->active()) {
            self->detached([weak, link = self->m_link, onMain = self->m_onMain, id] {
                const bool paired = link->allowPairing(id);
                onMain([weak, paired] {
                    if (const auto owner = weak.lock())
                        if (owner->pairingFinished)
                            owner->pairingFinished(paired);
                });
            });
        } else {
            self->m_link->refusePairing(id);
        }
    });
}

PhoneControlService::PairingText PhoneControlService::pairingText(const phonecontrol::PairingOffer& offer)
{
    std::string message = "Phone " + offer.phoneName;
    // Blank means spaces and tabs only; the info goes in untrimmed.
    if (offer.phoneInfo.find_first_not_of(" \t") != std::string::npos)
        message += " (" + offer.phoneInfo + ")";
    message += " wants to control this computer.\n\nDoes it show this number: " + offer.sas
               + "?\n\nAllow only if the number matches and the phone is yours. It will be able to answer the "
                 "questions AI tools ask here.";
    return {"Pair a phone?", message};
}

JSONValue PhoneControlService::json(const JSONObject& detail)
{
    std::vector<std::pair<std::string, JSONValue>> members;
    for (const auto& member : detail.members) {
        const JSONValue& value = member.value;
        const bool plain = value.kind() == JSONValue::Kind::Bool || value.kind() == JSONValue::Kind::String
                           || (value.kind() == JSONValue::Kind::Number && value.intValue());
        members.emplace_back(member.key, plain ? value : JSONValue(value.text()));
    }
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    JSONObject out;
    for (auto& [key, value] : members)
        out.set(key, std::move(value));
    return JSONValue(std::move(out));
}

} // namespace ostrel::core

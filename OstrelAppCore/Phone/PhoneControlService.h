#pragma once
// The application's owner of phone control while a person is signed in with an open vault:
// the link with its registry, the four settings that switch phone control and its uses (read
// afresh every time), the gate that decides whether an approval question may go to the phones,
// the short queue of phone texts for Claude Code, the hand-off of pairing offers to the pairing
// sheet, and the conversion of the link's audit reports. Every line the link logs goes to the
// phone-control log. Callbacks given to the link hold the service weakly.

#include "OstrelAppCore/Phone/PhoneLog.h"
#include "OstrelPhoneControl/AskBroker.h"
#include "OstrelPhoneControl/PhoneLink.h"

#include "OstrelData/JSONValue.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {

class PhoneControlService : public std::enable_shared_from_this<PhoneControlService> {
public:
    using Uuid = phonecontrol::Uuid;
    using OnMain = std::function<void(std::function<void()>)>;
    using Audit = std::function<void(const std::string& event, const std::optional<std::string>& target,
                                     const std::optional<data::JSONValue>& detail)>;
    using Decide = std::function<void(bool allowed)>;

    static constexpr const char* enabledSetting = "phone.enabled";
    static constexpr const char* claudeSetting = "phone.claude";
    static constexpr const char* claudeWaitSetting = "phone.claude_wait";
    static constexpr const char* mcpSetting = "phone.mcp";
    static constexpr int defaultClaudeWaitSeconds = 60;
    static constexpr size_t maxForClaude = 20;
    static constexpr const char* tooManyText =
        "Too many questions are waiting on your phones. Answer or wait for them, then try again.";

    struct Options {
        std::shared_ptr<phonecontrol::PhoneSettingsStore> store;
        std::shared_ptr<phonecontrol::PhoneRelay> relay;
        Uuid deviceId;
        std::string pcName;
        std::shared_ptr<PhoneLog> log;
        phonecontrol::PhoneLink::Clock clock;   // empty: the system clock
        std::shared_ptr<phonecontrol::PhoneRandom> random;
        phonecontrol::PhoneLink::Sleep sleep;   // empty: the link's own waiting
        phonecontrol::PhoneLink::Seconds fastPoll = phonecontrol::PhoneLink::fastPoll;
        phonecontrol::PhoneLink::Seconds slowPoll = phonecontrol::PhoneLink::slowPoll;
        OnMain onMain;                          // empty: platform::MainQueue::post
        Audit audit;                            // called through onMain
    };

    // Always held by a shared_ptr: make() sets the link's callbacks, which hold it weakly.
    static std::shared_ptr<PhoneControlService> make(Options options);
    PhoneControlService(const PhoneControlService&) = delete;
    PhoneControlService& operator=(const PhoneControlService&) = delete;

    phonecontrol::PhoneLink& link() const { return *m_link; }
    const std::shared_ptr<phonecontrol::PhoneLink>& linkPointer() const { return m_link; }
    PhoneLog& log() const { return *m_log; }
    phonecontrol::PhoneSettingsStore& store() const { return *m_store; }

    bool on();
    bool claudeHook();
    bool asksForTools();
    int claudeWaitSeconds();
    void setOn(bool on);
    void startIfOn();
    // The end of the service's life: it never becomes active again.
    void stop();
    bool active();
    void setClaudeHook(bool on);
    void setAsksForTools(bool on);
    bool setClaudeWait(int seconds);

    // The broker that lets paired phones ask this computer's assistant, stored here and as the
    // link's handler of their questions; none until made.
    std::shared_ptr<phonecontrol::AskBroker> enableAsks(std::shared_ptr<phonecontrol::AskBackend> backend,
                                                        phonecontrol::AskBroker::Sleep sleep = nullptr);
    std::shared_ptr<phonecontrol::AskBroker> asks();

    // An approval question to the phones, when the settings let its source ask them; none
    // otherwise. Passes on PhoneLinkError(tooManyWaiting).
    std::shared_ptr<phonecontrol::PhoneAsk> ask(phonecontrol::PhonePrompt prompt);
    // The line under an approval dialog that also went to the phones.
    std::string footnote();

    // Texts for Claude Code, oldest first, at most 20.
    void queueForClaude(const std::string& text);
    phonecontrol::PhoneLink::MessageReply take(const phonecontrol::PhoneTextMessage& message);
    // Every waiting text; the phones whose texts they were are told "delivered".
    std::vector<std::string> takeForClaude();
    size_t queuedForClaude();

    // A pairing request from the link, on the main thread: to the pairing sheet, or refused.
    void offered(const phonecontrol::PairingOffer& offer);
    struct PairingText {
        std::string title;
        std::string message;
    };
    static PairingText pairingText(const phonecontrol::PairingOffer& offer);

    // An audit detail with its members in ascending key order: booleans, integers and texts
    // as they are, anything else as its JSON text.
    static data::JSONValue json(const data::JSONObject& detail);

    // Set by the installer, called on the main thread.
    std::function<bool()> vaultOpen = [] { return true; };
    std::function<void(const phonecontrol::PairingOffer&, Decide)> presentPairing;
    std::function<void(bool paired)> pairingFinished;
    // A request the link refused without asking, with the sentence for the pairing sheet.
    std::function<void(const std::string& why)> pairingRefused;
    std::function<void()> changed;

private:
    explicit PhoneControlService(Options& options);
    void wire(Options& options);
    void detached(std::function<void()> job);
    std::optional<std::string> get(const char* key);

    struct Queued {
        std::optional<Uuid> pair;
        std::optional<std::string> id;
        std::string text;
    };

    const std::shared_ptr<phonecontrol::PhoneSettingsStore> m_store;
    const std::shared_ptr<PhoneLog> m_log;
    OnMain m_onMain;
    std::shared_ptr<phonecontrol::PairRegistry> m_registry;
    std::shared_ptr<phonecontrol::PhoneLink> m_link;
    std::mutex m_lock;   // guards m_active, m_forClaude and m_asks
    bool m_active = true;
    std::shared_ptr<phonecontrol::AskBroker> m_asks;
    std::vector<Queued> m_forClaude;
};

} // namespace ostrel::core

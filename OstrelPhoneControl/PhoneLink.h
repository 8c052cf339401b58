#pragma once
// The engine of the channel between this computer and its paired phones. It runs the poll
// loop on its own thread, paced by what is going on (fast while a question waits, slow while
// phones are paired, not at all while the backend has no phone tables), checks, opens and
// dispatches each incoming frame, seals and sends frames one pair at a time through the pair's
// send gate, keeps the questions waiting for an answer and the background jobs it starts, and
// reports through a log line and an audit callback. Nothing escapes the loop.
//
// The application's phone-control service makes one link per signed-in session (always held by
// a shared_ptr: the loop and the questions hold it weakly) and fills the callbacks in. Its
// calls may come from any thread; callbacks run on the calling thread with no lock held.

#include "OstrelPhoneControl/AsyncGate.h"
#include "OstrelPhoneControl/PairRegistry.h"
#include "OstrelPhoneControl/PhoneAsk.h"
#include "OstrelPhoneControl/PhoneCrypto.h"
#include "OstrelPhoneControl/PhoneRelay.h"
#include "OstrelPhoneControl/PhoneValues.h"
#include "OstrelPlatform/CancelToken.h"

#include "OstrelData/JSONValue.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::phonecontrol {

// A phone's free text for this computer.
struct PhoneTextMessage {
    Uuid pairId;
    std::string pairName;
    std::string id;        // the phone's message id; statuses name it
    std::string text;      // at most 2,000 characters
    std::string session;   // "latest" when the phone named none
    friend bool operator==(const PhoneTextMessage&, const PhoneTextMessage&) = default;
};

// A phone's pairing request as the application shows it.
struct PairingOffer {
    Uuid requestId;
    Uuid phoneDeviceId;
    std::string phoneName;   // cleaned, at most 64 characters
    std::string phoneInfo;   // cleaned, at most 120 characters
    std::string sas;         // the six-digit pairing number both screens show
    PhoneTime expiresAt;     // the phone's expiry, or pairingLife after the request was first read
    // The relay round that showed it, counted from 1 (0: none known). Requests of one round came
    // together, and one answer covers them.
    uint64_t round = 0;
    friend bool operator==(const PairingOffer&, const PairingOffer&) = default;
};

// One open pairing window: while any is open the link reads this computer's pairing requests
// at the fast pace. Closing it, or dropping the last reference, closes it once.
class PairingWindow {
public:
    explicit PairingWindow(std::function<void()> onClose) : m_onClose(std::move(onClose)) {}
    ~PairingWindow() { close(); }
    PairingWindow(const PairingWindow&) = delete;
    PairingWindow& operator=(const PairingWindow&) = delete;
    void close();

private:
    std::function<void()> m_onClose;
    std::mutex m_lock;   // guards m_closed
    bool m_closed = false;
};

// What serves a phone's questions to this computer's assistant: "models_request", "ask" and
// "cancel_ask" go to handle, and stop ends every running answer when the link stops.
class PhoneAskHandler {
public:
    virtual ~PhoneAskHandler() = default;
    virtual void handle(const PhonePair& pair, const Inbound& message) = 0;
    // The pair is gone (unpaired on either side): nothing is kept or asked for it any more.
    virtual void forget(const Uuid& pairId) = 0;
    virtual void stop() = 0;
};

class PhoneLink : public std::enable_shared_from_this<PhoneLink> {
public:
    using Seconds = std::chrono::duration<double>;
    using Clock = std::function<PhoneTime()>;
    using Log = std::function<void(const std::string&)>;
    // Waits that long; throws CancelledError once the token is cancelled.
    using Sleep = std::function<void(Seconds, const platform::CancelToken&)>;
    using Audit = std::function<void(const std::string& event, const std::optional<std::string>& target,
                                     const std::optional<data::JSONObject>& detail)>;
    struct MessageReply {
        std::string state;
        std::string detail;
    };
    using OnMessage = std::function<MessageReply(const PhoneTextMessage&)>;
    using Redactor = std::function<std::string(const std::string&)>;

    static constexpr Seconds promptLife{300};
    static constexpr Seconds fastPoll{2};
    static constexpr Seconds slowPoll{10};
    static constexpr size_t maxWaiting = 20;
    static constexpr Seconds revocationPace{60};
    static constexpr Seconds slice{0.05};
    // How long a pairing request stays valid at most, whatever expiry the phone wrote, counted
    // from the first time this computer read it: the pairing window's own length.
    static constexpr Seconds pairingLife{300};
    // Shown on the pairing sheet for a request in the older form, which is refused.
    static constexpr const char* olderPhoneText =
        "This phone's app pairs in an older way that isn't safe any more. Update the app on the phone, then pair "
        "again.";

    // Without `sleep` the loop waits on a condition that a kick or stop ends at once.
    PhoneLink(std::shared_ptr<PhoneRelay> relay, std::shared_ptr<PairRegistry> pairs, Uuid deviceId,
              std::string pcName, Clock clock, Log log, std::shared_ptr<PhoneRandom> random, Sleep sleep = nullptr,
              Seconds fast = fastPoll, Seconds slow = slowPoll);
    ~PhoneLink();   // ends the loop; background jobs hold the link until they end
    PhoneLink(const PhoneLink&) = delete;
    PhoneLink& operator=(const PhoneLink&) = delete;

    PhoneRelay& relay() const { return *m_relay; }
    PairRegistry& pairs() const { return *m_pairs; }
    const Uuid& deviceId() const { return m_deviceId; }
    const std::string& pcName() const { return m_pcName; }

    // The owner's callbacks; each may be set or replaced at any time.
    void setAudit(Audit audit);
    void setPairsChanged(std::function<void()> changed);
    void setOnMessage(OnMessage onMessage);
    void setRedactor(Redactor redactor);
    // Whether phone control is still wanted; the loop stops the link when it says no.
    void setIsActive(std::function<bool()> isActive);
    void setAsks(std::shared_ptr<PhoneAskHandler> asks);
    // Each request to show, called on the loop's thread.
    void setPairingRequested(std::function<void(const PairingOffer&)> requested);
    // A request refused without asking the person, with the sentence for the pairing sheet.
    void setPairingRefused(std::function<void(const std::string&)> refused);

    // The loop. start() runs one unless one runs; stop() ends it, every waiting question (with
    // no answer and no cancel frames) and the assistant's answers.
    void start();
    void stop();
    // After stop(): waits until every loop thread has left (a round in flight finishes first),
    // so no callback of the loop comes after it. Never call it on the loop's thread, from a
    // callback, or on a thread that the settings store waits for.
    void awaitStopped();
    bool isRunning();
    bool unavailable();
    size_t waitingCount();
    // How long the loop waits before its next round; none when no round is due.
    std::optional<Seconds> nextPoll();
    // Ends the loop's current wait, so a round runs within one slice.
    void kick();

    // One poll round: the expiry sweep, the revocation check, then every enabled pair's frames
    // (so a pair revoked on the relay has none of its frames taken), then the pairing requests.
    // Fails by cancellation or with a relay error the round could not book.
    void pollOnce(const platform::CancelToken& cancel = {});
    // Reads, handles and deletes one pair's incoming rows; fails only by cancellation.
    void readPair(const PhonePair& pair, const platform::CancelToken& cancel = {});
    // Seals the message for the pair and stores it as a frame; true when the relay took it.
    bool send(const PhonePair& pair, const PhoneMessage& message);
    // Checks, opens and dispatches one row; never fails.
    void handle(const PhonePair& pair, const RelayMessage& row);
    // Books the failure of a relay call: the unavailable flag, or one offline line and audit
    // entry per outage.
    void failed(const std::exception& error);
    // Runs a job on a worker and keeps it until it ends; settle() waits for all of them.
    void track(std::function<void()> job);
    void settle();
    std::shared_ptr<AsyncGate> gate(const Uuid& pairId);

    // Questions. ask() sends to every enabled phone and returns at once: none when no phone can
    // be asked; PhoneLinkError(tooManyWaiting) when 20 already wait.
    std::shared_ptr<PhoneAsk> ask(PhonePrompt prompt);
    std::shared_ptr<PhoneAsk> testPrompt(const std::string& title, const std::string& body, const std::string& kind);
    void sendPrompt(const std::shared_ptr<PhoneAsk>& question, const std::vector<PhonePair>& pairs, PhoneTime now);
    void withdraw(const std::shared_ptr<PhoneAsk>& question, const std::string& reason);
    void cancelOn(const std::shared_ptr<PhoneAsk>& question, const std::vector<Uuid>& pairIds,
                  const std::string& reason);
    void onAnswer(const PhonePair& pair, const Inbound& message);

    // Texts from a phone, and later statuses about them.
    void onText(const PhonePair& pair, const Inbound& message);
    void sendStatus(const Uuid& pairId, const std::string& messageId, const std::string& state,
                    const std::string& detail);

    // Removes the pairs whose rows were revoked on the other side; true when the rows were read.
    bool checkRevoked(const platform::CancelToken& cancel = {});

    // Pairing. While a window is open every round reads this computer's newest requests and
    // runs the exchange by commitment on each (docs/phone-pairing.md): a fresh key and nonce
    // committed to for a new pending one, revealed once the phone gave its own, and then
    // handed to pairingRequested with the number from both keys and both nonces.
    std::shared_ptr<PairingWindow> openPairingWindow();
    int64_t pairingWindowCount();
    void pairRequestsRound(const platform::CancelToken& cancel = {});
    // After the person allowed: the pair row, the stored pair, then the answer with the
    // confirm code (the stored pair is taken back when the answer fails). True when paired.
    bool allowPairing(const Uuid& requestId);
    void denyPairing(const Uuid& requestId);
    // The same, the offer taken at once and the answer written by a background job: a
    // pairing window closed right after it no longer forgets the refusal.
    void refusePairing(const Uuid& requestId);
    // Tells the phone, revokes the pair row and removes the pair, whatever the relay says.
    void unpair(const Uuid& pairId);
    // A phone's text as shown: control characters dropped, trimmed, cut to `limit` characters
    // and to 32 bytes a character.
    static std::string clean(const std::optional<std::string>& text, size_t limit);

    // What the link's users share with it: its clock, a fresh message id from its random
    // source, its log line sink and its audit callback.
    PhoneTime now() const { return m_now(); }
    std::string newId();
    void log(const std::string& line) const;
    void audit(const std::string& event, const std::optional<std::string>& target,
               const std::optional<data::JSONObject>& detail);

private:
    struct Callbacks {
        Audit audit;
        std::function<void()> pairsChanged;
        OnMessage onMessage;
        Redactor redactor;
        std::function<bool()> isActive;
        std::shared_ptr<PhoneAskHandler> asks;
        std::function<void(const PairingOffer&)> pairingRequested;
        std::function<void(const std::string&)> pairingRefused;
    };
    // This computer's side of one pairing request. The phone's key and nonce are taken once,
    // when it gave them; what the relay shows later never changes them.
    struct Offer {
        Bytes priv;
        Bytes pub;
        Bytes nonce;
        std::string commit;   // as written, hex
        PairRequest request;  // as read when the commitment was made
        PhoneTime lapses;
        Bytes phonePub;       // empty until the phone gave it
        Bytes phoneNonce;
        std::string sas;
        bool revealed = false;
    };
    // What the loop thread shares with the link without keeping it alive.
    struct Wake {
        std::mutex lock;   // guards kicked and loops
        std::condition_variable_any signal;
        bool kicked = false;
        int loops = 0;     // loop threads that have not left yet
    };

    static void runLoop(std::weak_ptr<PhoneLink> weak, std::shared_ptr<Wake> wake, std::stop_token stop);
    // False when the wait was cancelled.
    static bool waitRound(Wake& wake, const Sleep& sleep, Seconds wait, std::stop_token stop);
    bool roundDue();
    Callbacks callbacks();
    void expirySweep(PhoneTime now);
    // When the request stops being valid: the phone's expiry or pairingLife after this computer
    // first read it, whichever comes first.
    PhoneTime lapseOf(const PairRequest& request, PhoneTime now);
    void commitTo(const PairRequest& request, PhoneTime lapses, const platform::CancelToken& cancel);
    void reveal(const PairRequest& request, uint64_t round, const platform::CancelToken& cancel);
    // Answers a request "denied" without asking the person, once per request.
    void turnAway(const PairRequest& request, const std::string& line);
    std::optional<Offer> takeOffer(const Uuid& requestId);
    void answerDenied(const Uuid& requestId);
    void pairsChanged();
    // Every road by which a pair goes: the registry forgets it, and so does the asks handler,
    // whose question for it goes with it. False when it was not there.
    bool removePair(const Uuid& pairId);

    const std::shared_ptr<PhoneRelay> m_relay;
    const std::shared_ptr<PairRegistry> m_pairs;
    const Uuid m_deviceId;
    const std::string m_pcName;
    const Clock m_now;
    const Log m_logger;
    const std::shared_ptr<PhoneRandom> m_random;
    const Sleep m_sleeper;
    const Seconds m_fast;
    const Seconds m_slow;
    const std::shared_ptr<Wake> m_wake = std::make_shared<Wake>();

    // Guards everything below. Never held across a wait, a relay call, a callback, a
    // question's completion or another object's lock.
    std::mutex m_lock;
    std::map<std::string, std::shared_ptr<PhoneAsk>> m_waiting;
    std::map<Uuid, Offer> m_offers;
    std::map<Uuid, PhoneTime> m_firstRead;   // while a window is open: when each request was first read
    std::set<Uuid> m_turnedAway;             // requests refused without asking, while a window is open
    bool m_polling = false;
    bool m_offlineLogged = false;
    bool m_unavailable = false;
    std::optional<PhoneTime> m_lastPairCheck;   // none: the distant past
    int64_t m_pairingWindows = 0;
    uint64_t m_pairRounds = 0;
    std::thread m_loop;
    std::stop_source m_loopStop;
    std::map<Uuid, std::shared_ptr<AsyncGate>> m_sendGates;
    std::map<Uuid, std::shared_future<void>> m_background;
    Callbacks m_callbacks;
};

} // namespace ostrel::phonecontrol

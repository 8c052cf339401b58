#pragma once
// Serves a paired phone's questions to this computer's assistant. For each "models_request",
// "ask" and "cancel_ask" it decides whether the pair may ask (allowed in the settings and
// confirmed once here), applies the limits (one running answer per pair, 30 questions per pair
// an hour, 600 seconds per answer), picks the model, runs one turn through the AskBackend on a
// thread of its own and streams the answer to the phone as "reply" frames between
// "ask_status" frames, at least a second apart. It keeps a short history per phone chat, and
// writes every outcome to the link's log and as a "phone.ask" audit entry.
//
// The link owns the broker (its asks handler) and stops it when it stops; the broker holds the
// link weakly. One lock guards the broker's collections; it is never held while the backend is
// called, a frame is sent, a wait runs or the registry is used.

#include "OstrelPhoneControl/PhoneLink.h"
#include "OstrelPhoneControl/PhoneValues.h"

#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/Channel.h"
#include "OstrelPlatform/Error.h"

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostrel::phonecontrol {

struct AskTurn {
    std::string question;
    std::string answer;
    friend bool operator==(const AskTurn&, const AskTurn&) = default;
};

// Ends an answer with a reason of its own, which the phone is shown with its detail.
class AskFailed : public Error {
public:
    AskFailed(std::string reason, std::string detail)
        : Error(detail), reason(std::move(reason)), detail(std::move(detail))
    {
    }
    std::string reason;   // a short word for the phone
    std::string detail;   // a sentence for the person
};

struct AskRefusal {
    std::string reason;
    std::string detail;
    friend bool operator==(const AskRefusal&, const AskRefusal&) = default;
};

// The assistant's side, as the broker sees it.
class AskBackend {
public:
    virtual ~AskBackend() = default;
    // The models the phone may use now, best first: the first serves "auto".
    virtual std::vector<AskModel> models() = 0;
    // Asks the person here and returns at once; the answer comes later through
    // AskBroker::confirmed, with `gone`, which names this question there. `gone` is cancelled when the phone's request goes (the phone is
    // unpaired or may no longer ask, phone control stops): the question then goes too, refused.
    virtual void requestConfirmation(const PhonePair& pair, const platform::CancelToken& gone) = 0;
    // A reason not to run this model now.
    virtual std::optional<AskRefusal> refuse(const AskModel& model) = 0;
    // The answer's pieces in order: the stream ends after the last, fails with AskFailed for a
    // failure the phone should see, and letting go of it stops its producer.
    virtual platform::Channel<std::string> run(const AskModel& model, const std::vector<AskTurn>& history,
                                               const std::string& question) = 0;
};

class AskBroker final : public PhoneAskHandler, public std::enable_shared_from_this<AskBroker> {
public:
    static constexpr int maxAsksPerHour = 30;
    static constexpr size_t maxTurns = 20;
    static constexpr std::chrono::seconds chatIdle{86400};
    static constexpr std::chrono::seconds askTimeout{600};
    static constexpr std::chrono::seconds minGap{1};
    static constexpr size_t maxModels = 12;
    static constexpr size_t maxStoredAnswer = 60000;   // UTF-16 code units

    using Seconds = std::chrono::duration<double>;
    // Spaces the frames of a turn; may end early (the turn was cancelled) or throw: the frame
    // goes out either way. Empty: waits on the turn's token.
    using Sleep = std::function<void(Seconds wait, const platform::CancelToken& cancel)>;
    // Runs `fire` once after `delay` unless the returned function is called first. Empty: a
    // timer queue of the broker's own.
    using Timer = std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> fire)>;

    // Always held by a shared_ptr: turns hold the broker while they run.
    static std::shared_ptr<AskBroker> make(const std::shared_ptr<PhoneLink>& link, std::shared_ptr<AskBackend> backend,
                                           Sleep sleep = nullptr, Timer watchdog = nullptr);
    AskBroker(const AskBroker&) = delete;
    AskBroker& operator=(const AskBroker&) = delete;

    AskBackend& backend() const { return *m_backend; }

    // A "models_request", "ask" or "cancel_ask" from a paired phone; any other type is ignored.
    void handle(const PhonePair& pair, const Inbound& message) override;
    // The settings switch that lets this phone use the assistant.
    void setAllowed(const Uuid& pairId, bool allowed);
    // The person's answer to the first-use confirmation asked with `question` (its `gone`
    // token). An answer to a question taken down since, or replaced by a newer one of the same
    // phone, changes nothing.
    void confirmed(const Uuid& pairId, const platform::CancelToken& question, bool allowed);
    // Drops the pair's chats, stops its running turn and takes its confirmation question down.
    void forget(const Uuid& pairId) override;
    // Drops every chat, stops every running turn and takes every confirmation question down.
    void stop() override;
    // Returns once no turn is left.
    void idle();

    // The chat key: the pair id in upper case, a slash and the phone's chat id.
    static std::string chatKey(const Uuid& pairId, const std::string& chatId);
    // The first `limit` UTF-16 code units of `text`; a surrogate pair the cut splits becomes
    // one U+FFFD.
    static std::string cutUtf16(const std::string& text, size_t limit);

private:
    struct Private {};

public:
    AskBroker(Private, const std::shared_ptr<PhoneLink>& link, std::shared_ptr<AskBackend> backend, Sleep sleep,
              Timer watchdog);

private:
    struct Task {
        platform::CancelSource cancel;
        std::promise<void> done;
        std::shared_future<void> ended;
    };
    struct Running {
        std::string askId;
        std::shared_ptr<Task> task;
    };
    struct Chat {
        std::vector<AskTurn> turns;
        PhoneTime used;
    };

    void start(const PhonePair& pair, const AskRequest& request);
    void run(const PhonePair& pair, const AskRequest& request, const AskModel& model, const platform::CancelToken& cancel);
    void refuse(const PhonePair& current, const AskRequest& request, const std::string& state,
                const std::string& reason, const std::string& detail);
    void finishTurn(const Uuid& pairId, const std::string& askId);
    void send(const PhonePair& pair, const PhoneMessage& message) const;
    void sendLater(const PhonePair& pair, std::function<PhoneMessage(const std::string& id, PhoneTime now)> build) const;
    void log(const std::string& line) const;
    void audit(const PhonePair& pair, const std::string& outcome, const std::string& question, size_t answerLength,
               const std::optional<std::string>& model) const;
    PhoneTime now() const;
    std::string newId() const;

    const std::weak_ptr<PhoneLink> m_link;
    const std::shared_ptr<AskBackend> m_backend;
    const Sleep m_sleep;
    const Timer m_watchdog;

    std::mutex m_lock;   // guards the six collections below
    std::map<Uuid, Running> m_running;
    std::map<Uuid, std::vector<PhoneTime>> m_recent;
    std::map<std::string, Chat> m_chats;
    // The pairs whose confirmation is being asked, each with what ends its question.
    std::map<Uuid, std::shared_ptr<platform::CancelSource>> m_confirming;
    std::set<std::string> m_cancelled;
    std::map<std::string, std::shared_ptr<Task>> m_tasks;
};

} // namespace ostrel::phonecontrol

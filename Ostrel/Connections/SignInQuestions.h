#pragma once
// The one place a connect puts its sign-in questions to the person: a username, a password,
// the server's own questions, an unknown or changed host key. The person's own connect asks
// with modal alerts on the main thread. An outside caller's connect (an AI tool's call) asks
// through the question queue, under the caller's name and with each question's own texts and
// boxes, one on screen at a time with every other caller's; its question goes when it hangs up,
// and "Refuse the rest" and the queue's bounds cover it.

#include "Ostrel/UI/Alert.h"

#include "OstrelAppCore/Control/QuestionSpec.h"
#include "OstrelSessions/Ssh/HostKeyInfo.h"
#include "OstrelSessions/Ssh/SshOptions.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {
class OutsideAsk;
}

namespace ostrel::app {

struct KeyCheck;

// Whose act a connect is: a sign-in question an AI tool's connect raises (its tab's reconnect
// too) takes no key typed as it shows, where the person was typing elsewhere.
enum class ConnectFor : uint8_t { ThePerson, AnAiTool };

class SignInQuestions {
public:
    // `outside` none: asked on this screen with modal alerts.
    SignInQuestions(std::shared_ptr<core::OutsideAsk> outside, ConnectFor connectFor);

    bool outside() const { return m_outside != nullptr; }

    // Blocking: the person's on the main thread, an outside caller's never on it. Nothing for
    // Cancel; an outside caller's question the queue refuses throws QuestionRefused.
    std::optional<std::string> username(const std::string& client) const;
    std::optional<std::string> password(const std::string& client, const std::string& message) const;
    // Main thread; `done` is told once, on the main thread: the answers, or nothing for Cancel.
    void answer(const std::string& client, const sessions::KeyboardInteractiveRequest& request,
                std::function<void(std::optional<std::vector<std::string>>)> done) const;
    void trust(const sessions::HostKeyInfo& key, const KeyCheck& check, std::function<void(bool)> done) const;

    // The questions as they are put, each with its own headline, body, button and boxes.
    static core::QuestionSpec usernameQuestion(const std::string& client);
    static core::QuestionSpec passwordQuestion(const std::string& client, const std::string& message);
    static core::QuestionSpec serverQuestion(const std::string& client, const sessions::KeyboardInteractiveRequest& request);
    static core::QuestionSpec hostKeyQuestion(const sessions::HostKeyInfo& key, const KeyCheck& check);

private:
    // An outside caller's question from its own thread: the reply, or none for a no.
    std::optional<std::vector<std::string>> askOutside(core::QuestionSpec spec) const;
    void askOutside(core::QuestionSpec spec, std::function<void(std::optional<std::vector<std::string>>)> done) const;

    const std::shared_ptr<core::OutsideAsk> m_outside;
    const Deliberate m_deliberate;
};

} // namespace ostrel::app

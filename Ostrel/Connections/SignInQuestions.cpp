#include "Ostrel/Connections/SignInQuestions.h"

#include "Ostrel/Connections/Connections.h"
#include "Ostrel/UI/Prompts.h"

#include "OstrelAppCore/Control/OutsideAsk.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Text.h"

#include <stdexcept>
#include <stop_token>

namespace ostrel::app {

namespace {

// The label of a keyboard-interactive prompt: blanks trimmed, one trailing colon dropped.
std::string promptLabel(const std::string& text)
{
    std::string label = platform::Text::trimWhitespace(text);
    if (!label.empty() && label.back() == ':')
        label.pop_back();
    return label;
}

core::QuestionSpec spec(std::string title, std::string message, std::string confirm)
{
    core::QuestionSpec made;
    made.title = std::move(title);
    made.message = std::move(message);
    made.confirm = std::move(confirm);
    return made;
}

} // namespace

SignInQuestions::SignInQuestions(std::shared_ptr<core::OutsideAsk> outside, ConnectFor connectFor)
    : m_outside(std::move(outside)), m_deliberate(connectFor == ConnectFor::AnAiTool ? Deliberate::Yes : Deliberate::No)
{
}

core::QuestionSpec SignInQuestions::usernameQuestion(const std::string& client)
{
    auto made = spec("Sign in to " + client, "Username", "Continue");
    made.fields = {{"", false}};
    return made;
}

core::QuestionSpec SignInQuestions::passwordQuestion(const std::string& client, const std::string& message)
{
    auto made = spec("Sign in to " + client, message, "Connect");
    made.fields = {{"", true}};
    return made;
}

core::QuestionSpec SignInQuestions::serverQuestion(const std::string& client,
                                                   const sessions::KeyboardInteractiveRequest& request)
{
    // Everything but the client's name and the buttons is the server's: shown apart, under a
    // caption that says so, so that it cannot pass for one of Ostrel's own questions.
    auto made = spec("Sign in to " + client,
                     "The server asks for more before it signs you in. What is in the box is its own text, not Ostrel's.",
                     "Continue");
    made.quoted = core::QuestionQuote{"From the server", request.instruction};
    for (const auto& prompt : request.prompts)
        made.fields.push_back({promptLabel(prompt.text), !prompt.echo});
    return made;
}

core::QuestionSpec SignInQuestions::hostKeyQuestion(const sessions::HostKeyInfo& key, const KeyCheck& check)
{
    const std::string where = key.host + ":" + std::to_string(key.port);
    if (check.verdict == KeyTrust::Unknown)
        return spec("Unknown host key",
                    "This is the first time you connect to " + where + ".\n\nIts " + key.keyType
                        + " key fingerprint is:\nSHA256:" + key.fingerprintSha256 + "\n\n"
                        + "If you can, check this against the server (for example with ssh-keygen -lf on its host "
                          "key). Trust it and connect?",
                    "Trust and connect");
    // A key of another type than the one trusted is as suspect as a changed one: a server
    // that still had the trusted key would have offered it.
    const std::string was = check.previousType ? "  (" + *check.previousType + ")" : "";
    const std::string now = check.previousType ? "  (" + key.keyType + ")" : "";
    auto made = spec("Host key has CHANGED",
                     "The key for " + where + " is different from the one you trusted before.\n\nWas:  SHA256:"
                         + check.previous.value_or("") + was + "\nNow:  SHA256:" + key.fingerprintSha256 + now + "\n\n"
                         + "This happens when a server is reinstalled, and also when someone is intercepting the "
                           "connection. Only continue if you know why it changed.",
                     "Replace key and connect");
    made.destructive = true;
    return made;
}

std::optional<std::string> SignInQuestions::username(const std::string& client) const
{
    const auto question = usernameQuestion(client);
    if (m_outside) {
        const auto texts = askOutside(question);
        return texts && !texts->empty() ? std::optional(texts->front()) : std::nullopt;
    }
    return Prompts::text(question.title, question.message, question.confirm, "", m_deliberate);
}

std::optional<std::string> SignInQuestions::password(const std::string& client, const std::string& message) const
{
    const auto question = passwordQuestion(client, message);
    if (m_outside) {
        const auto texts = askOutside(question);
        return texts && !texts->empty() ? std::optional(texts->front()) : std::nullopt;
    }
    return Prompts::secret(question.title, question.message, question.confirm, AllowEmpty::Yes, m_deliberate);
}

void SignInQuestions::answer(const std::string& client, const sessions::KeyboardInteractiveRequest& request,
                             std::function<void(std::optional<std::vector<std::string>>)> done) const
{
    if (request.prompts.empty()) {
        done(std::vector<std::string>{});
        return;
    }
    if (m_outside) {
        askOutside(serverQuestion(client, request), std::move(done));
        return;
    }
    std::vector<KeyboardPrompt> prompts;
    for (const auto& prompt : request.prompts)
        prompts.push_back({prompt.text, prompt.echo});
    done(Prompts::answer(client, request.instruction, prompts, m_deliberate));
}

void SignInQuestions::trust(const sessions::HostKeyInfo& key, const KeyCheck& check, std::function<void(bool)> done) const
{
    auto question = hostKeyQuestion(key, check);
    if (m_outside) {
        askOutside(std::move(question), [done = std::move(done)](const std::optional<std::vector<std::string>>& texts) {
            done(texts.has_value());
        });
        return;
    }
    if (check.verdict == KeyTrust::Unknown)
        done(Prompts::approve(question.title, question.message, question.confirm, Destructive::No));
    else
        done(Prompts::approve(question.title, question.message, question.confirm, Destructive::Yes));
}

std::optional<std::vector<std::string>> SignInQuestions::askOutside(core::QuestionSpec question) const
{
    if (platform::MainQueue::isMainThread())
        throw std::logic_error("An outside caller's sign-in question waits off the main thread");
    question.asker = m_outside->asker;
    core::DialogHandle handle;
    // The caller's hang-up takes the question down, up or waiting.
    const std::stop_callback gone(m_outside->hangUp.stopToken(), [&handle] { handle.closeLocal(); });
    auto reply = m_outside->queue->reply(question, handle);
    if (!reply.yes)
        return std::nullopt;
    return std::move(reply.texts);
}

void SignInQuestions::askOutside(core::QuestionSpec question,
                                 std::function<void(std::optional<std::vector<std::string>>)> done) const
{
    question.asker = m_outside->asker;
    m_outside->queue->reply(question, m_outside->hangUp, [done = std::move(done)](core::QuestionReply reply) {
        done(reply.yes ? std::optional(std::move(reply.texts)) : std::nullopt);
    });
}

} // namespace ostrel::app

// The built-in SSH engine's side of the launcher: building options with their sign-in methods,
// jump hosts and proxy, the host-key decision, and the pool of background connections.

#include "Ostrel/Connections/Connections.h"

#include "Ostrel/Connections/SignInQuestions.h"

#include "OstrelAppCore/Control/OutsideAsk.h"
#include "OstrelAppCore/Workspace/Workspace.h"

#include "OstrelPlatform/Error.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelPlatform/Text.h"

#include "OstrelSessions/Ssh/SshConnection.h"
#include "OstrelSessions/Ssh/SshErrors.h"

namespace ostrel::app {

using platform::MainQueue;
using sessions::SshConnectError;
using sessions::SshFailureKind;
using sessions::SshOptions;

namespace {

CancelledError cancelled()
{
    return CancelledError("Cancelled.");
}

std::string hiddenRefusal(std::string_view what)
{
    return "The " + std::string(what) + " of this client holds invisible or control characters. Edit it and type it again.";
}

// A saved secret signs in unless the client asks each time; the agent needs no password.
bool asksPassword(const std::string& auth, bool secretSaved)
{
    const bool secretInUse = secretSaved && auth != "ask";
    return !secretInUse && auth != "agent";
}

std::string passwordMessage(const std::string& username, const std::string& host, const std::string& auth)
{
    std::string message = "Password for " + username + "@" + host;
    if (auth != "ask")
        message += "\n\nNo saved credential is available for this client, so Ostrel needs the password.";
    return message;
}

// What an outside caller typed for this client ahead of the build; none when nothing was.
std::optional<std::string> typedAhead(const std::map<data::Guid, std::string>& typed, const data::Guid& client)
{
    const auto found = typed.find(client);
    return found == typed.end() ? std::nullopt : std::optional(found->second);
}

} // namespace

void Connections::refuseAddress(const data::ClientRow& client)
{
    if (!client.host || platform::Text::trimWhitespace(*client.host).empty())
        throw SshConnectError(SshFailureKind::Protocol, "This client has no host set.");
    // However the client came (a co-member's vault, a LAN copy, an older version), a host or
    // user that shows as another ("ex\u3164ample.com", "ro\u034Fot") is never connected to.
    if (platform::Text::hasHidden(*client.host))
        throw SshConnectError(SshFailureKind::Protocol, hiddenRefusal("host name"));
    if (client.username && platform::Text::hasHidden(*client.username))
        throw SshConnectError(SshFailureKind::Protocol, hiddenRefusal("username"));
}

void Connections::askAhead(const data::ClientRow& client, const core::AiActor& by)
{
    if (platform::MainQueue::isMainThread())
        throw std::logic_error("An outside caller's connect asks ahead from its own thread");
    // Only the built-in engine's sign-in asks; the system ssh asks in its own terminal.
    if (!by.asks || client.protocol != "ssh" || client.settings().auth == "openssh")
        return;
    struct Hop {
        data::Guid id;
        std::string name;
        std::string host;
        std::string username;
        std::string auth;
        bool password = false;
    };
    // The client and its jump hosts, as the build will read them.
    const auto hops = MainQueue::call([&] {
        refuseMadeUp(client);
        std::vector<Hop> out;
        std::optional<data::ClientRow> hop = client;
        for (int depth = 0; hop && depth < MaxDepth; ++depth) {
            refuseAddress(*hop);
            const data::ClientOptions settings = hop->settings();
            const bool saved = hop->credentialId && m_workspace
                               && m_workspace->secret(*hop, core::SecretRead::Unrecorded).has_value();
            out.push_back({hop->id, hop->name, *hop->host, hop->username.value_or(""), settings.auth,
                           asksPassword(settings.auth, saved)});
            hop = settings.jumpClientId && m_workspace ? m_workspace->client(*settings.jumpClientId) : std::nullopt;
        }
        return out;
    });
    const SignInQuestions asking(by.asks, ConnectFor::AnAiTool);
    core::OutsideAsk::Answers answers;
    for (const auto& hop : hops) {
        std::string username = hop.username;
        if (username.empty()) {
            const auto typed = asking.username(hop.name);
            if (!typed || platform::Text::trimWhitespace(*typed).empty())
                throw cancelled();
            username = platform::Text::trimWhitespace(*typed);
            answers.usernames[hop.id] = username;
        }
        if (hop.password) {
            auto typed = asking.password(hop.name, passwordMessage(username, hop.host, hop.auth));
            if (!typed)
                throw cancelled();
            answers.passwords[hop.id] = std::move(*typed);
        }
    }
    by.asks->give(std::move(answers));
}

SshLaunch Connections::sshOptions(const data::ClientRow& client, int64_t columns, int64_t rows, Questions questions,
                                  const core::AiActor* by)
{
    refuseMadeUp(client);
    auto abandon = std::make_shared<platform::CancelSource>();
    // An outside caller's connect was asked ahead and asks the rest through the queue; a later
    // connect of its tab is the person's reconnect. A sign-in question an AI tool's call raised
    // must not take what the person was typing elsewhere as it came up (a password at a sudo
    // prompt would sign the tool in).
    const auto ahead = by && by->asks ? by->asks->take() : std::nullopt;
    const SignInQuestions asking(ahead ? by->asks : nullptr, by ? ConnectFor::AnAiTool : ConnectFor::ThePerson);
    SshOptions options = buildOptions(client, columns, rows, questions, 0, abandon, by, asking, ahead ? &*ahead : nullptr);
    return SshLaunch{std::move(options), std::move(abandon)};
}

SshOptions Connections::buildOptions(const data::ClientRow& client, int64_t columns, int64_t rows, Questions questions,
                                     int depth, const std::shared_ptr<platform::CancelSource>& abandon,
                                     const core::AiActor* by, const SignInQuestions& asking,
                                     const core::OutsideAsk::Answers* ahead)
{
    const bool interactive = questions == Questions::MayAsk;
    if (depth >= MaxDepth)
        throw SshConnectError(SshFailureKind::Protocol, "The jump hosts refer to each other in a loop.");
    refuseAddress(client);
    const std::string& host = *client.host;
    const data::ClientOptions settings = client.settings();

    std::string username = client.username.value_or("");
    if (username.empty()) {
        if (!interactive)
            throw SshConnectError(SshFailureKind::AuthenticationFailed, "No username is saved for this client.");
        auto answer = ahead ? typedAhead(ahead->usernames, client.id) : asking.username(client.name);
        if (!answer || platform::Text::trimWhitespace(*answer).empty())
            throw cancelled();
        username = platform::Text::trimWhitespace(*answer);
    }

    std::optional<LaunchSecret> secret;
    if (client.credentialId && m_workspace) {
        // Read for an AI tool's call, it is that tool's use of the secret, and the entry says so.
        secret = m_workspace->secret(client, by ? core::SecretRead::Unrecorded : core::SecretRead::Recorded);
        if (secret && by)
            m_workspace->audit("credential", "credential.use", client.name, by->detail());
    }

    const std::string& auth = settings.auth;
    std::vector<sessions::SshAuth> methods;
    if (auth != "ask" && secret && secret->privateKey)
        methods.push_back(sessions::PrivateKeyAuth{{secret->privateKey, std::nullopt, secret->passphrase, std::nullopt}});
    if (auth != "ask" && secret && secret->password)
        methods.push_back(sessions::PasswordAuth{*secret->password});
    if (auth == "agent")
        methods.push_back(sessions::AgentAuth{});
    if (asksPassword(auth, secret.has_value()) && interactive) {
        const std::string message = passwordMessage(username, host, auth);
        auto password = ahead ? typedAhead(ahead->passwords, client.id) : asking.password(client.name, message);
        if (!password)
            throw cancelled();
        if (!password->empty())
            methods.push_back(sessions::PasswordAuth{std::move(*password)});
    }
    if (interactive) {
        const std::string name = client.name;
        methods.push_back(sessions::KeyboardInteractiveAuth{
            [name, abandon, asking](const sessions::KeyboardInteractiveRequest& request,
                                    std::function<void(std::vector<std::string>)> completion) {
                MainQueue::post([name, abandon, asking, request, completion = std::move(completion)] {
                    asking.answer(name, request, [abandon, completion](std::optional<std::vector<std::string>> answers) {
                        if (!answers) {
                            // Cancel abandons the sign-in: the connect ends as cancelled and
                            // tries no further method.
                            abandon->cancel();
                            completion({});
                            return;
                        }
                        completion(std::move(*answers));
                    });
                });
            }});
    }
    if (!interactive && methods.empty())
        throw SshConnectError(SshFailureKind::AuthenticationFailed,
                              "No saved credential is available for a background connection.");

    SshOptions options(host, username);
    options.port = client.port.value_or(22);
    options.auth = std::move(methods);
    options.keepAliveSeconds = settings.keepalive;
    options.columns = columns;
    options.rows = rows;

    if (settings.jumpClientId) {
        const auto jump = m_workspace ? m_workspace->client(*settings.jumpClientId) : std::nullopt;
        if (!jump)
            throw SshConnectError(SshFailureKind::Protocol, "The jump host for this client is not available to you.");
        options.jumpHost = sessions::Indirect<SshOptions>(
            buildOptions(*jump, columns, rows, questions, depth + 1, abandon, by, asking, ahead));
    }
    if (!isBlankProxy(settings)) {
        if (auto type = sessions::parseSshProxyType(settings.proxyType)) {
            options.proxy = sessions::SshProxy{*type, platform::Text::trimWhitespace(*settings.proxyHost),
                                               settings.proxyPort, settings.proxyUser,
                                               secret ? secret->proxyPassword : std::nullopt};
        }
    }
    if (m_workspace)
        options.hostKeyTypes = m_workspace->knownKeyTypes(options.host, options.port);
    std::weak_ptr<Connections> weak = weak_from_this();
    options.hostKeyVerifier = [weak, questions, asking](const sessions::HostKeyInfo& key,
                                                        std::function<void(bool)> completion) {
        MainQueue::post([weak, questions, asking, key, completion = std::move(completion)] {
            auto self = weak.lock();
            if (!self) {
                completion(false);
                return;
            }
            self->verifyHostKey(key, questions, asking, std::move(completion));
        });
    };
    return options;
}

bool Connections::isBlankProxy(const data::ClientOptions& settings)
{
    return !settings.proxyHost || platform::Text::trimWhitespace(*settings.proxyHost).empty();
}

void Connections::verifyHostKey(const sessions::HostKeyInfo& key, Questions questions, const SignInQuestions& asking,
                                std::function<void(bool)> completion)
{
    if (!m_workspace) {
        completion(false);
        return;
    }
    const KeyCheck check = m_workspace->checkHostKey(key.host, key.port, key.keyType, key.fingerprintSha256);
    if (check.verdict == KeyTrust::Trusted || questions == Questions::Never) {
        completion(check.verdict == KeyTrust::Trusted);
        return;
    }
    std::weak_ptr<Connections> weak = weak_from_this();
    asking.trust(key, check, [weak, key, completion = std::move(completion)](bool trusted) {
        const auto self = weak.lock();
        if (!self || !self->m_workspace || !trusted) {
            completion(false);
            return;
        }
        try {
            self->m_workspace->trustHostKey(key.host, key.port, key.keyType, key.fingerprintSha256);
        } catch (const std::exception&) {
            // Accepted for this connection; the question comes again next time.
        }
        completion(true);
    });
}

bool Connections::askToTrust(const sessions::HostKeyInfo& key, const KeyCheck& check)
{
    bool trusted = false;
    SignInQuestions(nullptr, ConnectFor::AnAiTool).trust(key, check, [&](bool yes) { trusted = yes; });
    return trusted;
}

std::shared_ptr<sessions::SshConnection> Connections::ssh(const data::ClientRow& client, Questions questions,
                                                          const std::string& purpose, const core::AiActor* by)
{
    // A made-up client is refused by sshOptions below, before anything leaves this computer:
    // none ever had a connection to reuse.
    auto self = shared_from_this();
    // The pool and the options are main-thread business.
    // A connection whose step ran out of time is never used for files again: the next file
    // operation gets a connection of its own.
    const bool files = purpose == "files";
    auto reused = MainQueue::call([self, client, files]() -> std::shared_ptr<sessions::SshConnection> {
        const auto usable = [files](const std::shared_ptr<sessions::SshConnection>& connection) {
            return connection && connection->isConnected() && !(files && connection->filesBroken());
        };
        if (self->liveTabConnection) {
            if (auto live = self->liveTabConnection(client.id); usable(live))
                return live;
        }
        if (auto it = self->m_background.find(client.id); it != self->m_background.end()) {
            if (usable(it->second))
                return it->second;
            // Whatever else runs on it (an AI tool's tunnel) keeps it; the last holder lets go
            // off the main thread.
            auto dropped = std::move(it->second);
            self->m_background.erase(it);
            platform::TaskPool::shared().post([dropped = std::move(dropped)]() mutable { dropped.reset(); });
        }
        return nullptr;
    });
    if (reused)
        return reused;
    // An outside caller's username and password are asked here, on its thread, through the queue.
    if (by && questions == Questions::MayAsk)
        askAhead(client, *by);
    SshLaunch launch = MainQueue::call([self, client, questions, by] {
        return self->sshOptions(client, 80, 24, questions, by);
    });
    auto connection = sessions::SshConnection::create(std::move(launch.options));
    // An outside caller's hang-up ends its connect as a Cancel ends the person's: a saved key
    // asks nothing, and would otherwise sign in for nobody.
    const platform::CancelToken hangUp = by && by->asks ? by->asks->hangUp : platform::CancelToken();
    {
        const std::stop_callback gone(hangUp.stopToken(), [abandon = launch.abandon] { abandon->cancel(); });
        connection->connect(launch.abandon->token());
    }
    MainQueue::call([self, client, connection, purpose, by, hangUp] {
        core::keepForCaller(
            hangUp,
            [&] {
                self->m_background[client.id] = connection;
                if (self->m_workspace) {
                    data::JSONValue detail = data::JSONValue::obj({{"purpose", purpose}, {"protocol", "ssh"}});
                    if (by) {
                        const data::JSONValue marks = by->detail();
                        for (const auto& member : marks.objectValue()->members)
                            detail.objectValue()->set(member.key, member.value);
                    }
                    self->m_workspace->audit("session", "session.connect", client.name, detail);
                }
            },
            [&] { platform::TaskPool::shared().post([connection] { connection->close(); }); });
    });
    return connection;
}

void Connections::close(const data::Guid& client)
{
    auto it = m_background.find(client);
    if (it == m_background.end())
        return;
    auto connection = std::move(it->second);
    m_background.erase(it);
    platform::TaskPool::shared().post([connection] { connection->close(); });
}

void Connections::closeAll()
{
    auto pool = std::move(m_background);
    m_background.clear();
    for (auto& [id, connection] : pool)
        platform::TaskPool::shared().post([connection] { connection->close(); });
}

std::vector<Connections::Background> Connections::openBackground() const
{
    std::vector<Background> open;
    for (const auto& [id, connection] : m_background) {
        if (connection->isConnected())
            open.push_back({id, connection});
    }
    return open;
}

} // namespace ostrel::app

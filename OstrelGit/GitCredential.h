#pragma once
// git's credential helper, answered by the running application: the helper process (started
// by git as `ostrel --git-credential get`) forwards git's request as one JSON line over a
// same-user Unix socket, and the application's server picks the saved account that answers
// with CredentialRules. Only "get" ever reaches the application, and only https requests are
// answered: a token never goes to a plain-http remote.

#include "OstrelGit/UnixSocket.h"
#include "OstrelPlatform/CancelToken.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::git {

struct GitCredentialRequest {
    std::string protocol;
    std::string host;
    std::string path;
    std::string username;

    // git's "key=value" lines up to the first empty one; unknown keys are ignored.
    static GitCredentialRequest parse(std::string_view input);
    // Nothing unless the text is a JSON object.
    static std::optional<GitCredentialRequest> fromJson(std::string_view text);
    std::string json() const;
    friend bool operator==(const GitCredentialRequest&, const GitCredentialRequest&) = default;
};

struct GitCredentialAnswer {
    std::string username;
    std::string password;

    // Nothing unless a JSON object with text members "Username" and "Password".
    static std::optional<GitCredentialAnswer> fromJson(std::string_view text);
    std::string json() const;
    std::string toGitOutput() const;
    // Never shows the password.
    std::string description() const;
    friend bool operator==(const GitCredentialAnswer&, const GitCredentialAnswer&) = default;
};

struct AccountClaim {
    std::string id;
    std::string host;
    std::string username;
    std::vector<std::string> rules;   // "host", "host/owner" or "host/*"
    friend bool operator==(const AccountClaim&, const AccountClaim&) = default;
};

namespace CredentialRules {
    // An owner rule beats a host rule; without a rule, the one claim on the host (or the one
    // whose username the request names) answers.
    std::optional<std::string> choose(const std::vector<AccountClaim>& claims, const GitCredentialRequest& request);
} // namespace CredentialRules

namespace GitCredentialBridge {
    // Who asks: for a resolver that answers some callers only once the person said yes.
    struct Caller {
        const UnixSocket::Peer& peer;
        // Cancelled when the server stops or the helper hangs up.
        const platform::CancelToken& stopping;
        // Tells the helper that a question is on screen, so it waits for the person's answer.
        std::function<void()> asking;
    };
    using Resolve = std::function<std::optional<GitCredentialAnswer>(const GitCredentialRequest&, const Caller&)>;

    inline constexpr const char* pathVariable = "OSTREL_GIT_CREDENTIAL_SOCKET";
    std::string defaultPath();

    // Each connection on a thread of its own, a few at a time, with one deadline for a whole
    // request; `resolve` runs on the connection's thread and may run on several at once.
    class Server {
    public:
        ~Server();
        Server(const Server&) = delete;
        Server& operator=(const Server&) = delete;
        const std::string& path() const;
        // Idempotent; the socket file is gone afterwards.
        void stop();

        struct Core;
        explicit Server(std::shared_ptr<Core> core);

    private:
        std::shared_ptr<Core> m_core;
    };

    // Throws UnixSocket::SocketError ("Another Ostrel is already answering git on …").
    std::shared_ptr<Server> serve(std::optional<std::string> path, Resolve resolve);
    // `timeoutSeconds` bounds the exchange, unless the server says it is asking the person:
    // then their answer is awaited up to `questionSeconds`.
    std::optional<GitCredentialAnswer> ask(const GitCredentialRequest& request, double timeoutSeconds,
                                           std::optional<std::string> path = std::nullopt,
                                           double questionSeconds = 0);
    // The line the server sends ahead of its answer while the person is asked.
    inline constexpr std::string_view askingLine = "{\"Asking\":true}";
    inline constexpr double QuestionSeconds = 300;

    struct HelperResult {
        int exitCode = 0;
        std::string output;
    };
    // Always exit code 0, and nothing printed on any failure, so git goes on without us.
    HelperResult runHelper(const std::string& action, const std::string& input,
                           std::optional<std::string> path = std::nullopt);
} // namespace GitCredentialBridge

} // namespace ostrel::git

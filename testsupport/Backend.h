#pragma once
// The hosted backend on loopback, for tests: a private PostgreSQL in a temporary folder loaded
// with backend/migrations, behind the stand-in server of testsupport/backend/ (Debian's
// /usr/bin/python3 with aiohttp and psycopg2) on 127.0.0.1. Each Backend is its own database,
// so tests never see each other's rows. The controls below change the stand-in's behaviour
// and read back what it was sent; they talk to its /__standin/ paths with the admin key.

#include "testsupport/HttpServer.h"
#include "testsupport/TempHome.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::testsupport {

class Backend {
public:
    // Starts PostgreSQL and the stand-in; throws std::runtime_error with the logs if either
    // does not come up within the limit.
    explicit Backend(std::chrono::seconds limit = std::chrono::seconds(60));
    // As a person starts it by hand: on a database folder of their own (made by the first run,
    // used again by the next, and left in place), on a chosen port (0: any free one), with a
    // chosen publishable key (empty: a new one).
    struct Place {
        std::string folder;
        uint16_t port = 0;
        std::string publishableKey;
        // Standard input from /dev/null, as in a run started in the background (`< /dev/null`,
        // nohup): it then ends on SIGTERM alone, and pause() and resume() are not there.
        bool detached = false;
    };
    explicit Backend(const Place& place, std::chrono::seconds limit = std::chrono::seconds(60));
    ~Backend();                        // stops both and removes the folder
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    std::string url() const;                        // "http://127.0.0.1:<port>"
    uint16_t port() const;
    const std::string& publishableKey() const { return m_publishableKey; }

    // Seconds until a newly issued access token expires (default 3600).
    void setTokenLifetime(int seconds);
    // Sign-up opens a session at once (default) or waits for the e-mail to be confirmed.
    void setAutoConfirm(bool on);
    // Holds every refresh-token grant this long before answering.
    void setRefreshDelay(std::chrono::milliseconds delay);
    // Holds every browser code exchange (PKCE grant) this long, after the code is spent.
    void setExchangeDelay(std::chrono::milliseconds delay);
    // Holds the next refresh-token grant, before its token is checked, until a sign-out has
    // been handled, so a test can order the two without timing.
    void holdRefreshUntilSignOut();
    // While held, every refresh-token grant waits (recorded, unanswered) until released.
    void holdRefreshes(bool held);
    // An account made directly, as an administrator would; `metadataJson` is a JSON object.
    void createUser(const std::string& email, const std::string& password, bool confirmed = true,
                    const std::string& metadataJson = "{}");
    // Marks a refresh token spent long ago with no active successor, so that its next use is
    // refused and ends the session's tokens, as the hosted service treats a reused token.
    void revokeRefreshToken(const std::string& token);
    // A domain that signs in with single sign-on for the organisation `orgId` (none when empty),
    // registered with the authentication service under the identity provider `provider`, or
    // under a new one; gives the provider's id.
    std::string addSsoDomain(const std::string& domain, const std::string& orgId, bool enforce,
                             const std::string& provider = "");

    // Runs one SQL statement as the database owner, outside the access rules, with
    // `paramsJson` (a JSON array) for its %s placeholders; gives the rows as a JSON array of
    // objects ("[]" for a statement without rows; bytes as base64). Throws with PostgreSQL's
    // message when the statement fails.
    std::string sql(const std::string& statement, const std::string& paramsJson = "[]") const;
    // Statements of several transactions, interleaved, each transaction ("session") on a
    // connection of its own, as two requests at the same moment would run: the steps start in
    // order, and one still waiting for a lock after a second is left to finish while the next
    // ones start. A session's statements run as the person of `accessToken` under the access
    // rules (as the owner when empty); the statement "commit" ends its transaction, and one
    // that was never committed is rolled back. Gives each step's outcome, in order, once all
    // have ended.
    struct Step {
        std::string session;
        std::string accessToken;
        std::string statement;
    };
    struct Outcome {
        bool ok = false;
        bool waited = false;        // it was still waiting when the next step started
        std::string error;          // PostgreSQL's message
    };
    std::vector<Outcome> interleave(const std::vector<Step>& steps) const;
    // The token grant's answer for a new session of an existing account, opened as a sign-in
    // of `method` ("password", "sso/saml", ...) would open it; a single sign-on through the
    // identity provider `ssoProvider`, or the one registered for the address's domain.
    std::string openSession(const std::string& email, const std::string& method,
                            const std::string& ssoProvider = "") const;

    // Second factors, as the account's web page would set them up. An authenticator app
    // gives its id and base32 secret (codes: oathtool --totp -b <secret>).
    struct Factor {
        std::string id;
        std::string secret;
    };
    Factor addFactor(const std::string& email, const std::string& type = "totp",
                     const std::string& status = "verified");
    // A passkey: its credential id and the P-256 public point (x, y), all base64url.
    std::string addPasskey(const std::string& email, const std::string& credentialId, const std::string& x,
                           const std::string& y);
    // Passkey requests name this relying party and accept this origin (default the built-in
    // site, "ostrel.invalid"); with `allowList` they list every credential.
    void setPasskeySite(const std::string& rpId, const std::string& origin, bool allowList = false);
    void addRecoveryCodes(const std::string& email, const std::vector<std::string>& codes);
    // The administrator's demand that the person sets up a second factor.
    void setSecondStepRequired(const std::string& email, bool required);

    // Outside providers: the settings switch, and who signs in there ("github", "sso",
    // "sso:<domain>") or the error the browser is sent back with instead.
    void setProvider(const std::string& provider, bool enabled);
    void setProviderAccount(const std::string& provider, const std::string& email);
    void setProviderError(const std::string& provider, const std::string& error, const std::string& description = "");
    // An identity token of `provider` for `email`, signed by the key the stand-in trusts,
    // carrying `nonceHash` (the SHA-256 hex of the application's nonce) when given.
    std::string mintIdToken(const std::string& provider, const std::string& email, const std::string& nonceHash,
                            int expiresIn = 600);

    // The recovery e-mails sent, oldest first.
    struct Mail {
        std::string to;
        std::string code;
        std::string link;
    };
    std::vector<Mail> mailbox() const;

    // Every request the hosted paths received, oldest first; and forgetting them.
    std::vector<HttpExchange> requests() const;
    void forgetRequests();
    // How many requests matched the method, path and (when given) exact query.
    size_t count(const std::string& method, const std::string& path, const std::string& query = "*") const;

    // The realtime socket: every socket's opening, messages received and end, oldest first,
    // as a JSON array of {"connection", "event": "open"|"message"|"closed", "message"|"code"};
    // and a control applied to every open socket: "drop" (no close frame), "close" (a close
    // frame), "phx_error" or "phx_close" (to each joined channel), "text" with `text` sent as
    // is, "bytes" with `hex` sent as a binary message.
    std::string realtimeLog() const;
    void realtimeControl(const std::string& action, const std::string& argument = "");

    std::string logs() const;          // the stand-in's and PostgreSQL's output, for failures

    // An outage: nothing listens on the port and open connections are dropped, until resume()
    // listens on the same port again. The database keeps its rows.
    void pause();
    void resume();

private:
    void stop();
    void endServerLeftBehind() const;
    void control(const std::string& command, const std::string& answer);
    std::string admin(const std::string& method, const std::string& path, const std::string& body) const;

    TempDir m_folder{"ostrel-backend"};
    std::filesystem::path m_database;   // the folder the stand-in keeps PostgreSQL in
    std::string m_publishableKey;
    std::string m_adminKey;
    int m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    uint16_t m_port = 0;
};

} // namespace ostrel::testsupport

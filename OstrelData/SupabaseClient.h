#pragma once
// The one HTTP client of the hosted backend: its authentication interface ("/auth/v1"), its
// REST tables and procedures ("/rest/v1") and its storage ("/storage/v1"). One client is shared
// by every service of a signed-in session (held by std::shared_ptr); any thread may call any
// operation, and each call blocks its thread until the answer is in. The client stores the
// current session, announces every change of it, and refreshes the access token once for all
// the callers that find it due at the same time. Every failure is a SupabaseError.

#include "OstrelData/AuthSession.h"
#include "OstrelData/JSONValue.h"
#include "OstrelData/RestQuery.h"
#include "OstrelData/SupabaseConfig.h"
#include "OstrelData/SupabaseError.h"
#include "OstrelPlatform/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {
class Http;
}

namespace ostrel::data {

class SupabaseClient {
public:
    using SessionCallback = std::function<void(const std::optional<AuthSession>&)>;

    // The largest answer read, checked as it arrives; a larger one fails the call unread. The
    // largest the application asks for is a team's people (members, profiles, invitations): about
    // 250 bytes a person, so some 16,000 people fit.
    static constexpr size_t maxAnswerBytes = size_t{4} << 20;

    // Without an Http of the caller's, the client makes its own: 30-second time-outs and the
    // User-Agent "Ostrel/0.1" on every request, no cookies or cache.
    explicit SupabaseClient(SupabaseConfig config, std::shared_ptr<platform::Http> http = nullptr);
    ~SupabaseClient();
    SupabaseClient(const SupabaseClient&) = delete;
    SupabaseClient& operator=(const SupabaseClient&) = delete;

    const SupabaseConfig& config() const { return m_config; }

    // The session store. The callback runs after every change, on the thread that made it,
    // outside the client's lock.
    std::optional<AuthSession> session() const;
    SessionCallback sessionChanged() const;
    void setSessionChanged(SessionCallback callback);
    AuthSession setSession(AuthSession session);

    // A session answer of the authentication interface; "The sign-in answer was not
    // understood." when it lacks the tokens or the user's id.
    static AuthSession parseSession(const JSONValue& json);

    // A token valid for more than another minute, refreshing the session first when it is not.
    std::string accessToken();
    // How many callers wait on the refresh under way, the one that runs it among them; none
    // when no refresh is under way. A caller that holds the refresh back (the stand-in of a
    // slow server) reads it to know that every caller has joined before the refresh ends.
    size_t refreshCallers() const;
    // Trades a refresh token for a new session and stores it. A sign-out or a new session
    // stored while the refresh was on its way wins: the late answer is dropped and the call
    // fails with "Not signed in.".
    AuthSession refresh(const std::string& refreshToken);
    // Ends a session that must not stay open; the stored session is not touched. Never fails.
    void revoke(const std::optional<std::string>& accessToken);
    // Forgets the session (announcing none) and then ends it on the backend. Never fails.
    void signOut();
    // True for the transport failures ("network", "timeout") after which the application
    // may carry on without the backend.
    static bool isOffline(const std::exception& error);
    static bool isOffline(const std::exception_ptr& error);

    // The request routine: `path` is appended to the configured address; a body goes out as
    // compact JSON. Gives the parsed answer of a 2xx status, nothing for an empty one.
    std::optional<JSONValue> send(std::string_view method, std::string_view path,
                                  const std::optional<JSONValue>& body = std::nullopt,
                                  const std::optional<std::string>& bearer = std::nullopt,
                                  const std::optional<std::string>& prefer = std::nullopt);
    // The error of a refused request from its answer text and status.
    static SupabaseError error(std::string_view text, int status);

    // Tables and procedures, as the signed-in user (rpcAnon: with the publishable key only).
    // Queries and filters are the REST syntax, built with RestQuery so that every value in
    // them is escaped.
    template <JSONDecodable T> std::vector<T> select(std::string_view table, std::string_view query);
    template <JSONDecodable T> T insert(std::string_view table, const JSONValue& row);
    void insertOnly(std::string_view table, const JSONValue& row);
    int64_t update(std::string_view table, std::string_view filter, const JSONValue& patch);
    int64_t deleteRows(std::string_view table, std::string_view filter);
    std::optional<JSONValue> rpc(std::string_view name, const JSONValue& arguments);
    std::optional<JSONValue> rpcAnon(std::string_view name, const JSONValue& arguments);
    void postRows(std::string_view table, const JSONValue& rows, const std::optional<std::string>& query,
                  const std::string& prefer);
    // Stores bytes at "<bucket>/<path>" ("/"-separated segments), never replacing an object.
    void uploadObject(std::string_view bucket, std::string_view path, ByteView bytes);

    // Account maintenance, as the signed-in user (the first two) or anonymously.
    void updatePassword(const std::string& password);
    void updateUserData(const JSONValue& metadata);
    // Asks for a recovery e-mail; with a challenge and a redirect address its link can bring
    // the person back to this computer's loopback listener.
    void sendRecoveryCode(const std::string& email, const std::optional<std::string>& codeChallenge,
                          const std::optional<std::string>& redirectTo);
    // Turns the e-mailed code into a session, stored.
    AuthSession verifyRecoveryCode(const std::string& email, const std::string& code);

    // Sign-in calls. Those that give a session store it first; a failure leaves the stored
    // session as it was.
    // Nothing when the backend wants the e-mail address confirmed first.
    std::optional<AuthSession> signUp(const std::string& email, const std::string& password,
                                      const std::string& displayName);
    AuthSession signIn(const std::string& email, const std::string& password);
    // Proves e-mail and password without touching the stored session: the extra session the
    // check opens is ended again at once.
    void checkPassword(const std::string& email, const std::string& password);
    AuthSession signInWithIdToken(const std::string& provider, const std::string& idToken, const std::string& nonce);
    std::vector<MfaFactor> listFactors();
    // The challenge's id (possibly empty).
    std::string mfaChallenge(const std::string& factorId);
    AuthSession mfaVerify(const std::string& factorId, const std::string& challengeId, const std::string& code);
    JSONValue passkeyOptions();
    // With `expectedUserId`, a session of another user is revoked at once and refused (403,
    // "passkey_other_account"); ids are compared without letter case.
    AuthSession passkeySignIn(const std::string& challengeId, const JSONValue& credential,
                              const std::optional<std::string>& expectedUserId);
    // The provider's authorisation address on the backend; sends nothing.
    std::string oauthURL(const std::string& provider, const std::string& redirectTo,
                         const std::string& codeChallenge) const;
    // Whether the backend has the provider switched on; nothing when it cannot tell. Never fails.
    std::optional<bool> providerEnabled(const std::string& provider);
    AuthSession exchangeAuthCode(const std::string& code, const std::string& codeVerifier);
    // The identity provider's sign-in address for a single sign-on domain.
    std::string ssoURL(const std::string& domain, const std::string& redirectTo, const std::string& codeChallenge);

private:
    std::optional<JSONValue> sendRows(std::string_view method, std::string_view table, std::string_view query,
                                      const std::optional<JSONValue>& body, const std::optional<std::string>& prefer);
    std::string tablePath(std::string_view table, std::string_view query, bool alwaysQuestionMark) const;
    static JSONValue::Array arrayOf(const std::optional<JSONValue>& answer);
    AuthSession refreshFrom(const std::string& refreshToken, uint64_t generation);
    // The shared tail of the calls that give a session: parsed, stored, returned.
    AuthSession storeAnswer(const std::optional<JSONValue>& answer);
    // Stores and announces; with `expected`, only while no other change came since then.
    bool store(const std::optional<AuthSession>& session, std::optional<uint64_t> expected);

    const SupabaseConfig m_config;
    const std::shared_ptr<platform::Http> m_http;

    // Guards m_current, m_refreshing, m_refreshCallers, m_onChange and m_generation; never held
    // across a request, a wait for the refresh or a call of m_onChange.
    mutable std::mutex m_lock;
    std::optional<AuthSession> m_current;
    std::optional<std::shared_future<AuthSession>> m_refreshing;
    size_t m_refreshCallers = 0;
    SessionCallback m_onChange;
    // Raised by every change of m_current, so a refresh that started before it can tell that
    // its answer is stale.
    uint64_t m_generation = 0;
};

template <JSONDecodable T> std::vector<T> SupabaseClient::select(std::string_view table, std::string_view query)
{
    std::vector<T> rows;
    for (const auto& element : arrayOf(sendRows("GET", table, query, std::nullopt, std::nullopt)))
        rows.push_back(T::fromJson(element));
    return rows;
}

template <JSONDecodable T> T SupabaseClient::insert(std::string_view table, const JSONValue& row)
{
    const auto rows = arrayOf(sendRows("POST", table, {}, row, std::string("return=representation")));
    if (rows.empty())
        throw SupabaseError("The row was not returned.");
    return T::fromJson(rows.front());
}

} // namespace ostrel::data

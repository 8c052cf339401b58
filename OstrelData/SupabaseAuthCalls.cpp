// The account maintenance and sign-in calls of the backend client: each is one request of the
// authentication interface through the one request routine, and those that give a session
// store it through setSession.

#include "OstrelData/SupabaseClient.h"

#include "OstrelPlatform/Text.h"

namespace ostrel::data {

namespace {

SupabaseError emptyAnswer()
{
    return SupabaseError("The request failed (empty answer).");
}

std::optional<std::string> textMember(const std::optional<JSONValue>& answer, std::string_view key)
{
    const JSONObject* object = answer ? answer->objectValue() : nullptr;
    const JSONValue* member = object ? object->find(key) : nullptr;
    return member ? member->stringValue() : std::nullopt;
}

} // namespace

AuthSession SupabaseClient::storeAnswer(const std::optional<JSONValue>& answer)
{
    if (!answer)
        throw emptyAnswer();
    return setSession(parseSession(*answer));
}

void SupabaseClient::updatePassword(const std::string& password)
{
    const JSONValue body = JSONValue::obj({{"password", password}});
    send("PUT", "/auth/v1/user", body, accessToken());
}

void SupabaseClient::updateUserData(const JSONValue& metadata)
{
    const JSONValue body = JSONValue::obj({{"data", metadata}});
    send("PUT", "/auth/v1/user", body, accessToken());
}

void SupabaseClient::sendRecoveryCode(const std::string& email, const std::optional<std::string>& codeChallenge,
                                      const std::optional<std::string>& redirectTo)
{
    std::string path = "/auth/v1/recover";
    if (redirectTo)
        path += "?redirect_to=" + RestQuery::value(*redirectTo);
    const JSONValue body = codeChallenge
        ? JSONValue::obj({{"email", email}, {"code_challenge", *codeChallenge}, {"code_challenge_method", "s256"}})
        : JSONValue::obj({{"email", email}});
    send("POST", path, body);
}

AuthSession SupabaseClient::verifyRecoveryCode(const std::string& email, const std::string& code)
{
    return storeAnswer(
        send("POST", "/auth/v1/verify", JSONValue::obj({{"type", "recovery"}, {"email", email}, {"token", code}})));
}

std::optional<AuthSession> SupabaseClient::signUp(const std::string& email, const std::string& password,
                                                  const std::string& displayName)
{
    const auto answer = send("POST", "/auth/v1/signup",
                             JSONValue::obj({{"email", email},
                                             {"password", password},
                                             {"data", JSONValue::obj({{"display_name", displayName}})}}));
    const JSONObject* object = answer ? answer->objectValue() : nullptr;
    if (!object || !object->find("access_token"))
        return std::nullopt;
    return setSession(parseSession(*answer));
}

AuthSession SupabaseClient::signIn(const std::string& email, const std::string& password)
{
    return storeAnswer(send("POST", "/auth/v1/token?grant_type=password",
                            JSONValue::obj({{"email", email}, {"password", password}})));
}

void SupabaseClient::checkPassword(const std::string& email, const std::string& password)
{
    const auto answer = send("POST", "/auth/v1/token?grant_type=password",
                             JSONValue::obj({{"email", email}, {"password", password}}));
    if (const auto token = textMember(answer, "access_token"))
        revoke(token);
}

AuthSession SupabaseClient::signInWithIdToken(const std::string& provider, const std::string& idToken,
                                              const std::string& nonce)
{
    return storeAnswer(send("POST", "/auth/v1/token?grant_type=id_token",
                            JSONValue::obj({{"provider", provider}, {"id_token", idToken}, {"nonce", nonce}})));
}

std::vector<MfaFactor> SupabaseClient::listFactors()
{
    const auto answer = send("GET", "/auth/v1/user", std::nullopt, accessToken());
    const JSONObject* object = answer ? answer->objectValue() : nullptr;
    return MfaFactor::parseList(object ? object->find("factors") : nullptr);
}

std::string SupabaseClient::mfaChallenge(const std::string& factorId)
{
    const std::string token = accessToken();
    const auto answer =
        send("POST", "/auth/v1/factors/" + RestQuery::value(factorId) + "/challenge", JSONValue(JSONObject{}), token);
    auto id = textMember(answer, "id");
    if (!id)
        throw SupabaseError("The server didn't start the check.", 502, "mfa");
    return std::move(*id);
}

AuthSession SupabaseClient::mfaVerify(const std::string& factorId, const std::string& challengeId,
                                      const std::string& code)
{
    const std::string token = accessToken();
    return storeAnswer(send("POST", "/auth/v1/factors/" + RestQuery::value(factorId) + "/verify",
                            JSONValue::obj({{"challenge_id", challengeId}, {"code", code}}), token));
}

JSONValue SupabaseClient::passkeyOptions()
{
    auto answer = send("POST", "/auth/v1/passkeys/authentication/options", JSONValue(JSONObject{}));
    if (!answer)
        throw SupabaseError("The server didn't start the passkey check.", 502, "passkey");
    return std::move(*answer);
}

AuthSession SupabaseClient::passkeySignIn(const std::string& challengeId, const JSONValue& credential,
                                          const std::optional<std::string>& expectedUserId)
{
    const auto answer = send("POST", "/auth/v1/passkeys/authentication/verify",
                             JSONValue::obj({{"challenge_id", challengeId}, {"credential", credential}}));
    if (!answer)
        throw SupabaseError("The server didn't answer the passkey check.", 502, "passkey");
    AuthSession session = parseSession(*answer);
    if (expectedUserId
        && platform::Text::lowercased(*expectedUserId) != platform::Text::lowercased(session.user.id)) {
        revoke(session.accessToken);
        throw SupabaseError("That passkey belongs to another Ostrel account. Use the passkey of this account, or sign "
                            "in with that account instead.",
                            403, "passkey_other_account");
    }
    return setSession(std::move(session));
}

std::string SupabaseClient::oauthURL(const std::string& provider, const std::string& redirectTo,
                                     const std::string& codeChallenge) const
{
    return m_config.url + "/auth/v1/authorize?provider=" + RestQuery::value(provider) + "&redirect_to="
        + RestQuery::value(redirectTo) + "&code_challenge=" + RestQuery::value(codeChallenge) + "&code_challenge_method=s256";
}

std::optional<bool> SupabaseClient::providerEnabled(const std::string& provider)
{
    std::optional<JSONValue> answer;
    try {
        answer = send("GET", "/auth/v1/settings");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const JSONObject* object = answer ? answer->objectValue() : nullptr;
    const JSONValue* external = object ? object->find("external") : nullptr;
    if (!external || !external->objectValue())
        return std::nullopt;
    const JSONValue* member = external->objectValue()->find(provider);
    return member ? member->boolValue().value_or(false) : false;
}

AuthSession SupabaseClient::exchangeAuthCode(const std::string& code, const std::string& codeVerifier)
{
    return storeAnswer(send("POST", "/auth/v1/token?grant_type=pkce",
                            JSONValue::obj({{"auth_code", code}, {"code_verifier", codeVerifier}})));
}

std::string SupabaseClient::ssoURL(const std::string& domain, const std::string& redirectTo,
                                   const std::string& codeChallenge)
{
    const auto answer = send("POST", "/auth/v1/sso",
                             JSONValue::obj({{"domain", domain},
                                             {"redirect_to", redirectTo},
                                             {"code_challenge", codeChallenge},
                                             {"code_challenge_method", "s256"},
                                             {"skip_http_redirect", true}}));
    auto url = textMember(answer, "url");
    if (!url || url->empty())
        throw SupabaseError("The single sign-on service didn't give a sign-in address.", 502, "sso");
    return std::move(*url);
}

} // namespace ostrel::data

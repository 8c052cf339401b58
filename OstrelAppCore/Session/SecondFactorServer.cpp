#include "OstrelAppCore/Session/SecondFactorServer.h"

#include "OstrelPlatform/Text.h"

#include <algorithm>

namespace ostrel::core {

std::vector<data::MfaFactor> SupabaseSecondFactorServer::factors()
{
    return m_db->listFactors();
}

void SupabaseSecondFactorServer::verifyTotp(const std::string& factorId, const std::string& code)
{
    const std::string challengeId = m_db->mfaChallenge(factorId);
    m_db->mfaVerify(factorId, challengeId, code);
}

void SupabaseSecondFactorServer::verifyRecoveryCode(const std::string& code)
{
    const auto answer = m_db->rpc("use_recovery_code", data::JSONValue::obj({{"p_code", code}}));
    const data::JSONObject* object = answer ? answer->objectValue() : nullptr;
    const data::JSONValue* ok = object ? object->find("ok") : nullptr;
    if (ok && ok->boolValue() == true)
        return;
    const data::JSONValue* reasonMember = object ? object->find("reason") : nullptr;
    const auto reason = reasonMember && reasonMember->kind() == data::JSONValue::Kind::String
        ? reasonMember->stringValue()
        : std::nullopt;
    if (reason == "rate_limited")
        throw data::SupabaseError("Too many wrong recovery codes. Wait 15 minutes and try again.", 429,
                                  "recovery_rate_limited");
    if (reason == "no_session")
        throw data::SupabaseError("Sign in again, then use the recovery code.", 401, "recovery_no_session");
    throw data::SupabaseError("That recovery code isn't right, or it was already used.", 400, "recovery_code_wrong");
}

data::PasskeyRequest SupabaseSecondFactorServer::beginPasskeySignIn()
{
    const data::JSONValue answer = m_db->passkeyOptions();
    const data::JSONObject* object = answer.objectValue();
    const data::JSONValue* id = object ? object->find("challenge_id") : nullptr;
    const auto challengeId = id && id->kind() == data::JSONValue::Kind::String ? id->stringValue() : std::nullopt;
    if (!challengeId || challengeId->empty())
        throw data::SupabaseError("The server didn't start the passkey check.", 502, "passkey");
    const data::JSONValue* options = object->find("options");
    if (!options)
        throw data::SupabaseError("The server didn't send passkey options.", 502, "passkey");
    return data::PasskeyRequest::from(*options, *challengeId, rpId(), origin());
}

void SupabaseSecondFactorServer::finishPasskeySignIn(const data::PasskeyRequest& request,
                                                     const data::PasskeyAssertion& assertion,
                                                     const std::optional<std::string>& expectedUserId)
{
    m_db->passkeySignIn(request.challengeId, assertion.credentialJson(), expectedUserId);
}

std::string SecondStepWords::friendly(const data::SupabaseError& error)
{
    struct Row {
        std::initializer_list<const char*> codes;
        const char* text;   // nullptr: the error's own message
    };
    static const Row rows[] = {
        {{"mfa_verification_failed", "invalid_credentials", "mfa_code"},
         "That code isn't right. Check the time on your phone and try the newest code."},
        {{"mfa_challenge_expired"}, "That took too long. Enter the newest code."},
        {{"mfa_verification_rejected", "passkey", "webauthn_verification_failed", "webauthn_credential_not_found"},
         "That passkey wasn't accepted. Try again, or use your authenticator app or a recovery code."},
        {{"webauthn_challenge_expired", "webauthn_challenge_not_found"}, "That took too long. Try the passkey again."},
        {{"passkey_disabled"},
         "Passkey sign-in isn't switched on for Ostrel right now. Use your email and account password."},
        {{"passkey_other_account", "recovery_code_wrong", "recovery_rate_limited", "recovery_no_session", "no_passkey",
          "no_totp"},
         nullptr},
        {{"over_request_rate_limit", "too_many_enrolled_mfa_factors"}, "Too many tries. Wait a few minutes and try again."},
    };
    if (const auto& code = error.code()) {
        for (const Row& row : rows)
            if (std::any_of(row.codes.begin(), row.codes.end(), [&](const char* c) { return *code == c; }))
                return row.text ? row.text : error.message();
    }
    if (error.status() == 404
        && platform::Text::lowercased(error.message()).find("recovery") != std::string::npos)
        return "That recovery code isn't right, or it was already used.";
    return "";
}

} // namespace ostrel::core

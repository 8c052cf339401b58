// The second sign-in step: decided once per sign-in from the sign-in method, the token's
// claims, the person's factors and the backend's own requirement; the account opening is
// parked until the step is passed with an authenticator-app code, a passkey or a recovery
// code, or the person has set up a factor elsewhere and asks again.

#include "OstrelAppCore/Session/AppSession.h"

#include "OstrelPlatform/Text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace ostrel::core {

namespace {

bool isVerified(const data::MfaFactor& factor, std::string_view type)
{
    return factor.status == "verified" && factor.type == type;
}

} // namespace

data::SupabaseError AppSession::needsTotp()
{
    return data::SupabaseError("Enter the code from your authenticator app: the account password changes only "
                               "after it.",
                               401, "needs_totp");
}

bool AppSession::passwordChangeNeedsCode() const
{
    const auto session = m_db->session();
    if (!session || data::TokenClaims::read(session->accessToken).isAal2())
        return false;
    return std::any_of(session->user.factors.begin(), session->user.factors.end(),
                       [](const data::MfaFactor& f) { return f.status == "verified"; });
}

void AppSession::verifyTotp(const std::vector<data::MfaFactor>& factors, const std::optional<std::string>& code,
                            const char* withoutApp)
{
    const auto factor =
        std::find_if(factors.begin(), factors.end(), [](const data::MfaFactor& f) { return isVerified(f, "totp"); });
    if (factor == factors.end())
        throw data::SupabaseError(withoutApp, 404, "no_totp");
    const auto normalized = normalizeTotp(code);
    if (!normalized)
        throw data::SupabaseError("Enter the 6-digit code from your authenticator app.", 400, "mfa_code");
    m_secondFactorServer->verifyTotp(factor->id, *normalized);
}

void AppSession::confirmWithTotp(const std::optional<std::string>& code)
{
    const auto session = m_db->session();
    if (!session)
        throw data::SupabaseError("Sign in first.", 401);
    verifyTotp(session->user.factors, code,
               "This account has no authenticator app, so its password can't be changed here.");
}

void AppSession::clearSecondStep()
{
    m_pendingSecondStep = data::SecondStep::None;
    m_secondFactors.clear();
    m_afterSecondStep = nullptr;
    m_serverStep.reset();
    m_totpOnly = false;
}

bool AppSession::requireSecondStep(std::function<void()> next)
{
    const auto session = m_db->session();
    const auto factors = session ? session->user.factors : std::vector<data::MfaFactor>{};
    const data::SecondStep step = decideSecondStep(factors);
    if (step != data::SecondStep::None) {
        m_pendingSecondStep = step;
        m_secondFactors = factors;
        m_afterSecondStep = std::move(next);
        return true;
    }
    clearSecondStep();
    next();
    return false;
}

data::SecondStep AppSession::decideSecondStep(const std::vector<data::MfaFactor>& factors)
{
    const auto session = m_db->session();
    if (!session)
        return data::SecondStep::None;
    const auto claims = data::TokenClaims::read(session->accessToken);
    if (data::SecondStepPolicy::isProviderMethod(m_signInMethod) || claims.strong())
        return data::SecondStep::None;
    std::optional<data::MfaRequirement> server;
    try {
        server = data::MfaRequirement::parse(m_db->rpc("mfa_requirement", data::JSONValue(data::JSONObject{})));
    } catch (const data::SupabaseError& error) {
        if (data::MfaRequirement::isRefusal(error))
            server = data::MfaRequirement{true, {}, false};
    } catch (const std::exception&) {
        // Not reported: the decision then rests on the token and the factors.
    }
    m_serverStep = server;
    return data::SecondStepPolicy::decide(m_signInMethod, claims, factors, server);
}

void AppSession::finishSecondStep()
{
    if (!m_afterSecondStep)
        throw data::SupabaseError("There is no second sign-in step waiting.", 0, "no_step");
    auto next = std::move(m_afterSecondStep);
    clearSecondStep();
    next();
}

data::SecondStep AppSession::checkSecondStepAgain()
{
    if (!m_afterSecondStep)
        return data::SecondStep::None;
    auto factors = m_secondFactorServer->factors();
    const data::SecondStep step = decideSecondStep(factors);
    m_secondFactors = std::move(factors);
    if (step != data::SecondStep::None) {
        m_pendingSecondStep = step;
        return step;
    }
    finishSecondStep();
    return data::SecondStep::None;
}

void AppSession::cancelSecondStep()
{
    clearSecondStep();
}

void AppSession::checkStepPending() const
{
    if (!m_afterSecondStep || m_pendingSecondStep == data::SecondStep::None)
        throw data::SupabaseError("There is no second sign-in step waiting.", 0, "no_step");
}

void AppSession::passWithTotp(const std::optional<std::string>& code)
{
    checkStepPending();
    verifyTotp(m_secondFactors, code, "This account has no authenticator app. Use a passkey or a recovery code.");
    finishSecondStep();
}

void AppSession::passWithRecoveryCode(const std::optional<std::string>& code)
{
    checkStepPending();
    if (m_totpOnly)
        throw needsTotp();
    const auto normalized = normalizeRecoveryCode(code);
    if (!normalized)
        throw data::SupabaseError("Enter one of your recovery codes.", 400, "mfa_code");
    m_secondFactorServer->verifyRecoveryCode(*normalized);
    m_usedRecoveryCode = true;
    finishSecondStep();
}

void AppSession::passWithPasskey(data::PasskeyAuthenticator& authenticator)
{
    checkStepPending();
    if (m_totpOnly)
        throw needsTotp();
    const auto earlier = m_db->session();
    if (!earlier)
        throw data::SupabaseError("Sign in first.", 401);
    const auto request = m_secondFactorServer->beginPasskeySignIn();
    const auto assertion = authenticator.assertion(request);
    m_secondFactorServer->finishPasskeySignIn(request, assertion, earlier->user.id);
    // The password session is replaced by the passkey's.
    m_db->revoke(earlier->accessToken);
    m_signInMethod = "passkey";
    finishSecondStep();
}

void AppSession::signInWithPasskey(data::PasskeyAuthenticator& authenticator)
{
    resetSignInState();
    const auto request = m_secondFactorServer->beginPasskeySignIn();
    const auto assertion = authenticator.assertion(request);
    m_secondFactorServer->finishPasskeySignIn(request, assertion, std::nullopt);
    m_signInMethod = "passkey";
}

bool AppSession::hasPasskeyFactor() const
{
    if (m_serverStep && m_serverStep->hasPasskey())
        return true;
    return std::any_of(m_secondFactors.begin(), m_secondFactors.end(),
                       [](const data::MfaFactor& f) { return isVerified(f, "webauthn"); });
}

bool AppSession::hasTotpFactor() const
{
    return std::any_of(m_secondFactors.begin(), m_secondFactors.end(),
                       [](const data::MfaFactor& f) { return isVerified(f, "totp"); });
}

std::optional<std::string> AppSession::normalizeTotp(const std::optional<std::string>& code)
{
    if (!code)
        return std::nullopt;
    std::string kept;
    const auto* bytes = reinterpret_cast<const uint8_t*>(code->data());
    const int32_t length = static_cast<int32_t>(code->size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && (u_isUWhiteSpace(c) || c == '-'))
            continue;
        kept.append(code->data() + start, static_cast<size_t>(i - start));
    }
    if (kept.size() != 6 || !std::all_of(kept.begin(), kept.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return kept;
}

std::optional<std::string> AppSession::normalizeRecoveryCode(const std::optional<std::string>& code)
{
    if (!code)
        return std::nullopt;
    const std::string trimmed = platform::Text::trimWhitespaceAndNewlines(*code);
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    };
    if (trimmed.size() < 6 || trimmed.size() > 64 || !std::all_of(trimmed.begin(), trimmed.end(), allowed))
        return std::nullopt;
    return trimmed;
}

} // namespace ostrel::core

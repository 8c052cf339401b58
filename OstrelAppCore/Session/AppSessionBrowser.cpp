// Sign-ins that leave the application: single sign-on and the outside providers go through
// the person's browser and come back to a one-shot loopback listener with a code that only
// this run's PKCE verifier exchanges; Sign in with Apple trades an identity token.

#include "OstrelAppCore/Session/AppSession.h"

#include "OstrelData/OrgRows.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>

namespace ostrel::core {

namespace {

bool trueMember(const std::optional<data::JSONValue>& answer, std::string_view key)
{
    const data::JSONObject* object = answer ? answer->objectValue() : nullptr;
    const data::JSONValue* member = object ? object->find(key) : nullptr;
    return member && member->boolValue() == true;
}

// An error code as providers write them (RFC 6749 4.1.2.1: "access_denied"); anything else
// stays out of the sentence.
bool isPlainCode(std::string_view code)
{
    return !code.empty() && code.size() <= 64
        && std::all_of(code.begin(), code.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

const std::string NoSsoForDomainText = "No organisation has set up single sign-on for that email's domain. Check the "
                                       "address, or sign in with your email and account password.";

} // namespace

std::shared_ptr<data::OAuthLoopback> AppSession::startLoopback() const
{
    return data::OAuthLoopback::start(m_loopbackPorts);
}

void AppSession::finishBrowserSignIn(const std::shared_ptr<data::OAuthLoopback>& listener, const std::string& verifier,
                                     std::chrono::seconds timeout, const platform::CancelToken& cancel)
{
    struct StopOnce {
        const std::shared_ptr<data::OAuthLoopback>& listener;
        ~StopOnce() { listener->stop(); }
    } stop{listener};
    const data::OAuthResult result = listener->wait(timeout, cancel);
    // Another account on this computer can send the listener an error of its own wording, so
    // the person is shown a sentence of ours, naming at most the error's code.
    if (!result.code) {
        const std::string code = result.error.value_or("");
        throw data::SupabaseError(isPlainCode(code) ? "The sign-in was cancelled or refused (" + code + ")."
                                                    : "The sign-in was cancelled or refused.",
                                  400, "oauth");
    }
    m_db->exchangeAuthCode(*result.code, verifier);
}

std::optional<std::string> AppSession::ssoDomain(const std::optional<std::string>& email)
{
    const std::string address(platform::Text::trimSpacesAndTabs(email.value_or("")));
    const size_t at = address.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 == address.size())
        return std::nullopt;
    if (address.find(' ') != std::string::npos)
        return std::nullopt;
    const std::string domain = platform::Text::lowercased(platform::Text::trimSpacesAndTabs(std::string_view(address).substr(at + 1)));
    const size_t dot = domain.find('.');
    if (dot == std::string::npos || domain.front() == '.' || domain.back() == '.')
        return std::nullopt;
    return domain;
}

SsoDiscovery AppSession::discoverSso(const std::string& email)
{
    const auto domain = ssoDomain(email);
    if (!domain)
        throw data::SupabaseError("Enter your work email address first.", 0, "no_email");
    const auto answer = m_db->rpcAnon("team_sso_discover", data::JSONValue::obj({{"p_domain", *domain}}));
    return SsoDiscovery{*domain, trueMember(answer, "sso"), trueMember(answer, "enforce")};
}

void AppSession::signInWithSso(const std::string& email, std::chrono::seconds timeout, const OpenBrowser& openBrowser,
                               const platform::CancelToken& cancel)
{
    const SsoDiscovery found = discoverSso(email);
    if (!found.sso)
        throw data::SupabaseError("No organisation has set up single sign-on for @" + found.domain
                                      + ". Check the address, or sign in with your email and account password.",
                                  404, "no_sso");
    const auto listener = startLoopback();
    const std::string verifier = data::Pkce::newVerifier();
    std::string address;
    try {
        address = m_db->ssoURL(found.domain, listener->redirectUri(), data::Pkce::challenge(verifier));
    } catch (...) {
        listener->stop();
        throw;
    }
    openBrowser(address);
    finishBrowserSignIn(listener, verifier, timeout, cancel);
}

std::optional<std::string> AppSession::ssoFriendly(const data::SupabaseError& error)
{
    const auto& code = error.code();
    if (code == "no_sso" || code == "no_email")
        return error.message();
    if (code == "sso_provider_not_found")
        return NoSsoForDomainText;
    if (code == "sso")
        return "Your organisation's single sign-on didn't answer properly. Try again, or ask your administrator.";
    if (error.message() == "sso_provider_not_found")
        return NoSsoForDomainText;
    return std::nullopt;
}

void AppSession::signInWithProvider(const std::string& provider, std::chrono::seconds timeout,
                                    const OpenBrowser& openBrowser, const platform::CancelToken& cancel)
{
    if (m_db->providerEnabled(provider) == false) {
        // Google is offered only where it is not the one refused and the backend has it on.
        const bool google = provider != "google" && m_db->providerEnabled("google") == true;
        throw data::SupabaseError("Sign in with " + providerName(provider) + " isn't available yet. Use your email and "
                                      "account password" + (google ? ", or Google." : "."),
                                  400, "provider_disabled");
    }
    const auto listener = startLoopback();
    resetSignInState();
    const std::string verifier = data::Pkce::newVerifier();
    m_signInMethod = provider == "azure" ? "microsoft" : provider;
    const std::string address = m_db->oauthURL(provider, listener->redirectUri(), data::Pkce::challenge(verifier));
    try {
        openBrowser(address);
    } catch (...) {
        listener->stop();
        throw;
    }
    finishBrowserSignIn(listener, verifier, timeout, cancel);
}

std::string AppSession::providerMessage(const data::SupabaseError& error)
{
    if (error.message().starts_with("Sign in with "))
        return error.message();
    return "That way of signing in isn't available yet. Use your email and account password.";
}

void AppSession::signInWithApple(const std::string& idToken, const std::string& nonce,
                                 const std::optional<std::string>& fullName)
{
    resetSignInState();
    m_db->signInWithIdToken("apple", idToken, nonce);
    m_signInMethod = "apple";
    if (fullName)
        if (const std::string name = platform::Text::trimWhitespaceAndNewlines(*fullName); !name.empty())
            saveAppleName(name);
}

void AppSession::saveAppleName(const std::string& name)
{
    const auto session = m_db->session();
    if (!session || !session->user.email)
        return;
    const auto own = data::RestQuery::select("user_id").eq("user_id", session->user.id);
    try {
        const auto rows = m_db->select<data::Profile>(
            "profiles", data::RestQuery::select(data::Profile::CardColumns).eq("user_id", session->user.id));
        const std::string chosen = rows.empty() ? std::string() : std::string(platform::Text::trimSpacesAndTabs(rows.front().displayName));
        const std::string mail = platform::Text::lowercased(*session->user.email);
        const std::string local = mail.substr(0, mail.find('@'));
        const std::string folded = platform::Text::lowercased(chosen);
        // A name other than the e-mail or its local part is one the person chose.
        if (!chosen.empty() && folded != mail && folded != local)
            return;
    } catch (const std::exception&) {
    }
    try {
        m_db->updateUserData(data::JSONValue::obj({{"full_name", name}, {"display_name", name}}));
    } catch (const std::exception&) {
    }
    try {
        m_db->update("profiles", own, data::JSONValue::obj({{"display_name", name}}));
    } catch (const std::exception&) {
    }
}

} // namespace ostrel::core

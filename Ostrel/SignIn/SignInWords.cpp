// The one sentence the sign-in window shows for a failure, and its test for an e-mail
// address before anything is sent. A raw backend message is shown only for codes these
// tables do not know.

#include "Ostrel/SignIn/SignInModel.h"

#include "OstrelAppCore/Session/SecondFactorServer.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>

namespace ostrel::app {

namespace {

std::string providerWords(const data::SupabaseError& error)
{
    if (error.message().starts_with("Sign in with "))
        return error.message();
    return "That way of signing in isn't available yet. Use your email and account password.";
}

std::string backendWords(const data::SupabaseError& error)
{
    const auto& code = error.code();
    if (!code)
        return error.message();
    struct Row {
        std::initializer_list<const char*> codes;
        const char* text;
    };
    static const Row rows[] = {
        {{"invalid_credentials"}, "That email and account password don't match."},
        {{"email_not_confirmed"}, "Confirm your email first: open the link that was sent to you, then sign in."},
        {{"user_already_exists", "email_exists"}, "That email already has a Ostrel account. Sign in instead."},
        {{"over_email_send_rate_limit", "over_request_rate_limit"},
         "Too many emails were requested. Wait a few minutes and try again."},
        {{"weak_password"}, "That password was refused as too weak. Choose a longer one."},
        {{"signup_disabled"}, "New accounts are turned off for this Ostrel database. Ask an admin for an invite."},
        {{"otp_expired", "otp_disabled"}, "That code is wrong or has expired. Go back and ask for a new one."},
    };
    for (const Row& row : rows)
        if (std::any_of(row.codes.begin(), row.codes.end(), [&](const char* c) { return *code == c; }))
            return row.text;
    if (*code == "vault")
        return error.message().empty() ? "Signed in, but your keys couldn't be unlocked with this password."
                                       : error.message();
    if (*code == "network" || *code == "timeout")
        return "Ostrel couldn't reach its account server. Check your connection and try again.";
    if (*code == "no_sso" || *code == "no_email" || *code == "sso_provider_not_found" || *code == "sso")
        return core::AppSession::ssoFriendly(error).value_or(error.message());
    if (*code == "provider_disabled")
        return providerWords(error);
    if (*code == "validation_failed")
        return platform::Text::lowercased(error.message()).find("provider") != std::string::npos ? providerWords(error)
                                                                                                   : error.message();
    if (*code == "passkey_disabled")
        return "Passkey sign-in isn't switched on for Ostrel right now. Use your email and account password.";
    return error.message();
}

} // namespace

std::string SignInModel::friendly(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const data::PasskeyError& e) {
        return e.message();
    } catch (const data::SupabaseError& e) {
        return backendWords(e);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "Something went wrong. Try again.";
}

std::string SignInModel::secondStepFriendly(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const data::PasskeyError& e) {
        return e.message();
    } catch (const data::SupabaseError& e) {
        const std::string words = core::SecondStepWords::friendly(e);
        return words.empty() ? backendWords(e) : words;
    } catch (...) {
    }
    return friendly(error);
}

bool SignInModel::looksLikeEmail(std::string_view text)
{
    if (platform::Text::graphemeCount(text) < 5 || text.find(' ') != std::string_view::npos)
        return false;
    const size_t at = text.find('@');
    if (at == std::string_view::npos || at == 0)
        return false;
    return platform::Text::graphemeCount(text.substr(at)) >= 4;
}

} // namespace ostrel::app

#include "OstrelData/SecondStepPolicy.h"

#include "OstrelData/Base64Url.h"

#include <algorithm>

namespace ostrel::data {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view word)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

std::optional<std::string> textOf(const JSONValue* value)
{
    return value ? value->stringValue() : std::nullopt;
}

} // namespace

const TokenClaims TokenClaims::none{};

bool TokenClaims::fromPasskey() const
{
    return contains(methods, "passkey");
}

bool TokenClaims::fromProvider() const
{
    return std::any_of(methods.begin(), methods.end(), [](const std::string& method) {
        return method == "oauth" || method == "saml" || method.starts_with("sso");
    });
}

TokenClaims TokenClaims::read(const std::optional<std::string>& accessToken)
{
    if (!accessToken || accessToken->empty())
        return none;
    const size_t dot = accessToken->find('.');
    if (dot == std::string::npos)
        return none;
    const size_t end = accessToken->find('.', dot + 1);
    const auto payload = Base64Url::decode(std::string_view(*accessToken).substr(dot + 1, end == std::string::npos ? end : end - dot - 1));
    if (!payload)
        return none;
    JSONValue json;
    try {
        json = JSONValue::parse(ByteView(*payload));
    } catch (const JSONValue::ParseError&) {
        return none;
    }
    const JSONObject* object = json.objectValue();
    if (!object)
        return none;
    TokenClaims claims;
    if (const JSONValue* amr = object->find("amr"); amr && amr->arrayValue()) {
        for (const JSONValue& element : *amr->arrayValue()) {
            if (const JSONObject* entry = element.objectValue()) {
                if (auto method = textOf(entry->find("method")))
                    claims.methods.push_back(std::move(*method));
            } else if (auto method = element.stringValue()) {
                claims.methods.push_back(std::move(*method));
            }
        }
    }
    claims.aal = textOf(object->find("aal")).value_or("");
    return claims;
}

bool MfaRequirement::hasPasskey() const
{
    return contains(methods, "passkey") || contains(methods, "webauthn");
}

std::optional<MfaRequirement> MfaRequirement::parse(const std::optional<JSONValue>& answer)
{
    const JSONObject* object = answer ? answer->objectValue() : nullptr;
    if (!object)
        return std::nullopt;
    std::optional<bool> required;
    for (const char* key : {"mfa_required", "mfaRequired"})
        if (const JSONValue* flag = object->find(key))
            if (auto value = flag->boolValue())
                required = value;
    for (const char* key : {"status", "error", "code"})
        if (textOf(object->find(key)) == "mfa_required")
            required = true;
    MfaRequirement requirement;
    for (const char* key : {"mfa_methods", "mfaMethods"})
        if (const JSONValue* list = object->find(key); list && list->arrayValue())
            for (const JSONValue& element : *list->arrayValue())
                if (auto method = element.stringValue(); method && !method->empty())
                    requirement.methods.push_back(std::move(*method));
    bool verified = false;
    if (const JSONValue* flag = object->find("mfa_verified"); flag && flag->boolValue() == true)
        verified = true;
    else if (const JSONValue* other = object->find("mfaVerified"))
        verified = other->boolValue().value_or(false);
    if (!required && !verified)
        return std::nullopt;
    requirement.required = required.value_or(false);
    requirement.sessionVerified = verified;
    return requirement;
}

bool MfaRequirement::isRefusal(const SupabaseError& error)
{
    return error.code() == "mfa_required" || error.message().find("mfa_required") != std::string::npos;
}

bool SecondStepPolicy::isProviderMethod(std::string_view method)
{
    return std::find(std::begin(providerMethods), std::end(providerMethods), method) != std::end(providerMethods);
}

SecondStep SecondStepPolicy::decide(std::string_view method, const TokenClaims& claims,
                                    const std::vector<MfaFactor>& factors, const std::optional<MfaRequirement>& server)
{
    if (isProviderMethod(method) || claims.isAal2() || claims.fromPasskey() || claims.fromProvider())
        return SecondStep::None;
    if (server && !server->required)
        return SecondStep::None;
    const bool hasAuthenticator = std::any_of(factors.begin(), factors.end(), [](const MfaFactor& factor) {
        return factor.status == "verified" && (factor.type == "totp" || factor.type == "webauthn");
    });
    if (hasAuthenticator)
        return SecondStep::Challenge;
    if (server)
        return server->methods.empty() ? SecondStep::Enrol : SecondStep::Challenge;
    return SecondStep::None;
}

std::string SecondStepPolicy::setupUrl(std::string_view site)
{
    return "https://" + std::string(site) + "/account#security";
}

} // namespace ostrel::data

#include "OstrelData/Passkey.h"

#include "OstrelData/Base64Url.h"
#include "OstrelData/SupabaseError.h"

namespace ostrel::data {

namespace {

SupabaseError passkeyProblem(const char* message)
{
    return SupabaseError(message, 502, "passkey");
}

} // namespace

std::optional<Bytes> PasskeyRequest::challengeData() const
{
    return Base64Url::decode(challenge);
}

PasskeyRequest PasskeyRequest::from(const std::optional<JSONValue>& options, std::string challengeId, std::string rpId,
                                    std::string origin)
{
    const JSONObject* outer = options ? options->objectValue() : nullptr;
    if (!outer)
        throw passkeyProblem("The server didn't send passkey options.");
    const JSONObject* inner = outer;
    if (const JSONValue* publicKey = outer->find("publicKey"); publicKey && publicKey->objectValue())
        inner = publicKey->objectValue();

    PasskeyRequest request;
    if (const JSONValue* allowed = inner->find("allowCredentials"); allowed && allowed->arrayValue())
        for (const JSONValue& element : *allowed->arrayValue())
            if (const JSONObject* credential = element.objectValue())
                if (const JSONValue* id = credential->find("id"))
                    if (auto text = id->stringValue())
                        request.allowCredentials.push_back(std::move(*text));

    const JSONValue* challenge = inner->find("challenge");
    auto challengeText = challenge ? challenge->stringValue() : std::nullopt;
    if (!challengeText || challengeText->empty())
        throw passkeyProblem("The server didn't send a passkey challenge.");
    request.challenge = std::move(*challengeText);

    const JSONValue* timeout = inner->find("timeout");
    const auto milliseconds = timeout ? timeout->intValue() : std::nullopt;
    request.timeoutMs = milliseconds && *milliseconds >= 1 ? *milliseconds : 120000;

    if (const JSONValue* asked = inner->find("rpId"))
        if (auto text = asked->stringValue(); text && !text->empty() && *text != rpId)
            throw passkeyProblem("The server asked for a passkey of another site.");

    const JSONValue* verification = inner->find("userVerification");
    const auto verificationText = verification ? verification->stringValue() : std::nullopt;
    request.userVerification = verificationText == "preferred" ? "preferred" : "required";

    request.challengeId = std::move(challengeId);
    request.rpId = std::move(rpId);
    request.origin = std::move(origin);
    return request;
}

JSONValue PasskeyAssertion::credentialJson() const
{
    const std::string id = Base64Url::encode(credentialId);
    JSONObject response;
    response.set("authenticatorData", JSONValue(Base64Url::encode(authenticatorData)));
    response.set("clientDataJSON", JSONValue(Base64Url::encode(clientDataJson)));
    response.set("signature", JSONValue(Base64Url::encode(signature)));
    if (userHandle && !userHandle->empty())
        response.set("userHandle", JSONValue(Base64Url::encode(*userHandle)));
    return JSONValue::obj({{"id", id},
                           {"rawId", id},
                           {"type", "public-key"},
                           {"response", JSONValue(std::move(response))},
                           {"clientExtensionResults", JSONValue(JSONObject{})}});
}

} // namespace ostrel::data

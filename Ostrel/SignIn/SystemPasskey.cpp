#include "Ostrel/SignIn/SystemPasskey.h"

#include "Ostrel/UI/Prompts.h"
#include "OstrelData/Base64Url.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/SecurityKeys.h"

namespace ostrel::app {

namespace {

data::PasskeyError passkeyFailure(const std::string& why)
{
    return data::PasskeyError("Couldn't use a passkey: " + why + " Try again, or use another way to sign in.", false);
}

std::optional<std::string> askPin()
{
    const auto ask = [] {
        return Prompts::secret("Security key PIN", "Enter the PIN of your security key.", "Continue");
    };
    return platform::MainQueue::isMainThread() ? ask() : platform::MainQueue::call(ask);
}

} // namespace

std::string SystemPasskey::clientData(const data::PasskeyRequest& request)
{
    return data::JSONValue::obj({{"type", "webauthn.get"},
                                 {"challenge", request.challenge},
                                 {"origin", request.origin},
                                 {"crossOrigin", false}})
        .text();
}

data::PasskeyAssertion SystemPasskey::assertion(const data::PasskeyRequest& request)
{
    if (!request.challengeData())
        throw data::PasskeyError("The server sent a passkey challenge Ostrel can't read. Try again.", false);
    const std::string client = clientData(request);
    platform::SecurityKeyRequest key;
    key.rpId = request.rpId;
    key.clientDataHash = platform::Crypto::sha256(asBytes(client));
    for (const auto& id : request.allowCredentials)
        if (auto bytes = data::Base64Url::decode(id); bytes && !bytes->empty())
            key.allowCredentials.push_back(std::move(*bytes));
    key.userVerification = request.userVerification != "preferred";
    key.timeout = std::chrono::milliseconds(request.timeoutMs);

    platform::SecurityKeyAssertion signed_;
    try {
        signed_ = platform::SecurityKeys::assertion(key, askPin);
    } catch (const platform::SecurityKeyError& error) {
        using Kind = platform::SecurityKeyError::Kind;
        switch (error.kind()) {
        case Kind::NoKey:
            throw data::PasskeyError(
                "No security key was found. Plug one in and try again, or use another way to sign in.", false);
        case Kind::Cancelled:
            throw data::PasskeyError("Passkey cancelled.", true);
        case Kind::NoCredential:
        case Kind::WrongPin:
        case Kind::PinBlocked:
        case Kind::Failed:
            break;
        }
        throw passkeyFailure(error.what());
    }
    if (signed_.authenticatorData.empty() || signed_.signature.empty())
        throw data::PasskeyError("The passkey didn't answer in a form Ostrel can use. Try again.", false);
    return data::PasskeyAssertion{std::move(signed_.credentialId), std::move(signed_.authenticatorData),
                                  std::move(signed_.signature), std::move(signed_.userHandle), toBytes(client)};
}

} // namespace ostrel::app

#pragma once
// The backend side of the second sign-in step: the person's factors, an authenticator-app
// code, a one-time recovery code, and a passkey sign-in in two halves around the
// authenticator's assertion. The application session holds one; SupabaseSecondFactorServer
// acts through the session's backend client, so it speaks for whoever that client's session
// belongs to. Operations that sign the person in more strongly leave the new session in the
// client. Every call blocks; callers run on a worker.

#include "OstrelData/AuthSession.h"
#include "OstrelData/Passkey.h"
#include "OstrelData/SupabaseClient.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {

class SecondFactorServer {
public:
    virtual ~SecondFactorServer() = default;
    virtual std::vector<data::MfaFactor> factors() = 0;
    virtual void verifyTotp(const std::string& factorId, const std::string& code) = 0;
    virtual void verifyRecoveryCode(const std::string& code) = 0;
    virtual data::PasskeyRequest beginPasskeySignIn() = 0;
    // With `expectedUserId`, a passkey of another account is refused and its session ended.
    virtual void finishPasskeySignIn(const data::PasskeyRequest& request, const data::PasskeyAssertion& assertion,
                                     const std::optional<std::string>& expectedUserId) = 0;
};

class SupabaseSecondFactorServer : public SecondFactorServer {
public:
    explicit SupabaseSecondFactorServer(std::shared_ptr<data::SupabaseClient> db) : m_db(std::move(db)) {}

    std::vector<data::MfaFactor> factors() override;
    void verifyTotp(const std::string& factorId, const std::string& code) override;
    void verifyRecoveryCode(const std::string& code) override;
    data::PasskeyRequest beginPasskeySignIn() override;
    void finishPasskeySignIn(const data::PasskeyRequest& request, const data::PasskeyAssertion& assertion,
                             const std::optional<std::string>& expectedUserId) override;

    // The passkeys' relying party: the product web site of the client's configuration.
    std::string rpId() const { return m_db->config().site; }
    std::string origin() const { return m_db->config().siteOrigin(); }

private:
    std::shared_ptr<data::SupabaseClient> m_db;
};

namespace SecondStepWords {
    // The sign-in window's sentence for a failure of the second step; "" when the error's own
    // wording is all there is.
    std::string friendly(const data::SupabaseError& error);
} // namespace SecondStepWords

} // namespace ostrel::core

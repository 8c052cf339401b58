#pragma once
// An application session over the loopback stand-in of the hosted backend, with its store in
// a temporary folder and the real vault opener; and the passkey authenticators the sign-in
// tests hand it.

#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelSecurity/KeyVault.h"

#include "testsupport/Backend.h"
#include "testsupport/SoftPasskey.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace ostrel::core::test {

inline const std::string Password = "correct horse battery";

// The vault key the session derives from a person's typed password.
inline Bytes vaultKeyOf(const std::string& email, const std::string& password = Password)
{
    return security::KeyVault::derive(email, password, security::KdfParams::current).vaultKey;
}

inline data::SupabaseError failureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const data::SupabaseError& e) {
        return e;
    }
    ADD_FAILURE() << "no SupabaseError";
    return data::SupabaseError("none");
}

struct SignInFixture {
    testsupport::Backend backend;
    testsupport::TempDir folder{"ostrel-signin"};
    const Bytes storeKey = Bytes(32, 0x5a);
    std::unique_ptr<AppSession> session = sessionAt(backend.url());

    const std::shared_ptr<data::SupabaseClient>& db() const { return session->db(); }

    // A session over the same store and this computer's vault files, at another address.
    std::unique_ptr<AppSession> sessionAt(const std::string& url) const
    {
        return std::make_unique<AppSession>(data::SupabaseConfig(url, backend.publishableKey()), nullptr, folder.path(),
                                             storeKey, AppSession::openVaultFile);
    }
    // A person's account, as this application makes it, signed out again.
    void signUp(const std::string& email)
    {
        auto other = sessionAt(backend.url());
        ASSERT_TRUE(other->signUp(email, "Someone", Password));
        other->signOut(UnsavedChanges::Keep);
    }
    // A vault file on this computer for the person, under the key of their password.
    std::shared_ptr<SessionVault> makeVault(const data::Guid& userId, const Bytes& key)
    {
        return vault::VaultStore::create(AppSession::vaultPathFor(folder.path(), userId),
                                         std::make_shared<vault::VaultData>(), key, security::KeyVault::newRecoveryKey());
    }
    // Signs in on a client of its own, touching nothing of this computer's.
    data::Guid userIdOf(const std::string& email)
    {
        data::SupabaseClient client(data::SupabaseConfig(backend.url(), backend.publishableKey()));
        const auto derived = security::KeyVault::derive(email, Password, security::KdfParams::current);
        const auto id = data::Guid::parse(client.signIn(email, derived.authPassword).user.id).value();
        client.signOut();
        return id;
    }
};

// Answers with the software passkey, as a security key would.
class SoftAuthenticator : public data::PasskeyAuthenticator {
public:
    explicit SoftAuthenticator(testsupport::SoftPasskey& key) : m_key(key) {}
    bool isAvailable() const override { return true; }
    data::PasskeyAssertion assertion(const data::PasskeyRequest& request) override
    {
        ++asked;
        const auto signed_ = m_key.sign(request.rpId, request.origin, request.challenge);
        return {m_key.credentialId(), signed_.authenticatorData, signed_.signature, std::nullopt, signed_.clientDataJson};
    }
    int asked = 0;

private:
    testsupport::SoftPasskey& m_key;
};

// The person cancels the passkey sheet, or the key fails.
class RefusingAuthenticator : public data::PasskeyAuthenticator {
public:
    explicit RefusingAuthenticator(bool cancelled) : m_cancelled(cancelled) {}
    bool isAvailable() const override { return true; }
    data::PasskeyAssertion assertion(const data::PasskeyRequest&) override
    {
        throw data::PasskeyError(m_cancelled ? "Passkey cancelled." : "The security key stopped answering.", m_cancelled);
    }

private:
    bool m_cancelled;
};

} // namespace ostrel::core::test

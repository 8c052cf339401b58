#pragma once
// The running application signed in to the backend stand-in over a real vault, and a phone
// that the simulator plays under the same account: what the phone tests of the app start from.

#include "ComposedApp.h"

#include "OstrelData/SupabaseClient.h"

#include "testsupport/Backend.h"
#include "testsupport/PhoneSimulator.h"

#include <fstream>
#include <map>

namespace ostrel::app::test {

inline const std::string PhoneAccountEmail = "ann@example.test";
inline const std::string PhoneAccountPassword = "correct horse";

// The simulator's phone, signed in as the person the application is signed in as.
class SimulatedPhone {
public:
    explicit SimulatedPhone(const testsupport::Backend& backend)
        : m_sim(backend.url(), backend.publishableKey(), PhoneAccountEmail, PhoneAccountPassword)
    {
    }
    data::JSONValue command(const data::JSONValue& command, std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        return data::JSONValue::parse(m_sim.command(command.text(), limit));
    }
    data::JSONValue waitFor(const std::string& what, int timeoutMs = 20000)
    {
        return command(data::JSONValue::obj({{"cmd", what}, {"timeout_ms", timeoutMs}}),
                       std::chrono::milliseconds(timeoutMs) + std::chrono::seconds(30));
    }
    std::string output() const { return m_sim.output(); }

private:
    testsupport::PhoneSimulator m_sim;
};

class PhoneBackendApp : public ComposedApp {
protected:
    // A new account on the backend, its vault made with `settings` in it before the features
    // are installed, and the window open.
    void signInToBackend(const std::map<std::string, std::string>& settings = {})
    {
        namespace fs = std::filesystem;
        const fs::path folder = platform::Paths::home() / "app";
        fs::create_directories(folder);
        std::ofstream(folder / "supabase.json")
            << R"({"url": ")" << backend.url() << R"(", "publishableKey": ")" << backend.publishableKey() << "\"}";
        auto client = std::make_shared<data::SupabaseClient>(data::SupabaseConfig(backend.url(), backend.publishableKey()));
        const auto answer = client->send(
            "POST", "/auth/v1/signup",
            data::JSONValue::obj({{"email", PhoneAccountEmail}, {"password", PhoneAccountPassword}}));
        client->setSession(data::SupabaseClient::parseSession(*answer));
        AppParts parts = AppComposition::parts();
        parts.makeSession = [folder, client](data::SupabaseConfig config, std::optional<fs::path>, std::optional<Bytes>) {
            return std::make_shared<core::AppSession>(std::move(config), client, folder, platform::Crypto::randomBytes(32),
                                                      core::AppSession::openVaultFile);
        };
        // Sign-out asks for a new sign-in too, after this function has returned.
        parts.makeSignIn = [this](AppState&, std::function<void()> done) {
            finished = std::move(done);
            return std::make_shared<SignInFlow>();
        };
        ConfigSearch search;
        search.resources = folder;
        app = AppState::make({"ostrel"}, parts, search);
        ASSERT_TRUE(finished) << app->startupError.get();
        data::Profile profile;
        profile.userId = *data::Guid::parse(client->session()->user.id);   // the vault is the signed-in user's
        profile.email = PhoneAccountEmail;
        const Bytes key = platform::Crypto::randomBytes(32);
        auto data = std::make_shared<vault::VaultData>();
        for (const auto& [name, value] : settings)
            data->settings[name] = value;
        vault::VaultStore::create(core::AppSession::vaultPathFor(folder, profile.userId), data, key,
                                  security::KeyVault::newRecoveryKey());
        app->session->signInLocally(profile, std::nullopt, "owner", key);
        finished();
        ASSERT_TRUE(app->signedIn.get());
        openWindow();
    }

    testsupport::Backend backend;
    std::function<void()> finished;
};

} // namespace ostrel::app::test

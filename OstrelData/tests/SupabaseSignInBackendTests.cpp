// The sign-in calls against the loopback stand-in of the hosted backend: the second step that
// the backend's access rules demand, recovery codes, passkeys verified by python3-fido2, and the
// browser flows with curl as the browser and the loopback listener catching its return.

#include "OstrelData/OAuthLoopback.h"
#include "OstrelData/Passkey.h"
#include "OstrelData/SecondStepPolicy.h"
#include "OstrelData/SupabaseClient.h"

#include "testsupport/Backend.h"
#include "testsupport/Browser.h"
#include "testsupport/SoftPasskey.h"

#include <gtest/gtest.h>

#include <future>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ostrel;
using namespace ostrel::data;
using ostrel::testsupport::Backend;
using namespace std::chrono_literals;

namespace {

SupabaseError failureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const SupabaseError& e) {
        return e;
    }
    ADD_FAILURE() << "no SupabaseError";
    return SupabaseError("none");
}

struct Account {
    Backend& backend;
    SupabaseClient client;
    std::string email;

    Account(Backend& b, std::string address)
        : backend(b), client(SupabaseConfig(b.url(), b.publishableKey())), email(std::move(address))
    {
        backend.createUser(email, "correct horse");
    }
    AuthSession signIn() { return client.signIn(email, "correct horse"); }
    size_t profilesSeen() { return client.select<JSONValue>("profiles", "select=user_id").size(); }
    std::optional<MfaRequirement> requirement() { return MfaRequirement::parse(client.rpc("mfa_requirement", JSONValue(JSONObject{}))); }
    std::string recovery(const std::string& code)
    {
        const auto answer = client.rpc("use_recovery_code", JSONValue::obj({{"p_code", code}}));
        if (answer->find("ok")->boolValue() == true)
            return "ok";
        return answer->find("reason")->stringValue().value_or("?");
    }
};

// Follows `address` as a browser while the listener waits; gives what the listener caught.
OAuthResult browse(const std::shared_ptr<OAuthLoopback>& listener, const std::string& address)
{
    auto caught = std::async(std::launch::async, [&] { return listener->wait(30s); });
    const auto visit = testsupport::visitInBrowser(address);
    EXPECT_EQ(visit.exitCode, 0) << visit.body;
    return caught.get();
}

} // namespace

TEST(SupabaseSignInBackend, APasswordOnlyTokenReadsNothingUntilTheCodeIsChecked)
{
    Backend backend;
    Account ann(backend, "ann@example.test");
    ann.signIn();
    EXPECT_EQ(ann.profilesSeen(), 1u);
    EXPECT_EQ(ann.requirement(), (MfaRequirement{false, {}, false}));

    const auto app = backend.addFactor(ann.email);
    const auto first = ann.signIn();
    EXPECT_EQ(TokenClaims::read(first.accessToken), (TokenClaims{"aal1", {"password"}}));
    EXPECT_EQ(first.user.factors.size(), 1u);
    EXPECT_EQ(ann.profilesSeen(), 0u);
    const auto refused = failureOf([&] { ann.client.rpc("create_org", JSONValue::obj({{"p_name", "Acme"}})); });
    EXPECT_EQ(refused.status(), 403);
    EXPECT_TRUE(MfaRequirement::isRefusal(refused));
    EXPECT_EQ(ann.requirement(), (MfaRequirement{true, {"totp"}, false}));
    EXPECT_EQ(ann.client.listFactors(), (std::vector<MfaFactor>{{app.id, "totp", "verified", std::nullopt}}));

    // A wrong code changes nothing; the right one raises this session to aal2.
    const auto wrong = failureOf([&] { ann.client.mfaVerify(app.id, ann.client.mfaChallenge(app.id), "000000"); });
    EXPECT_EQ(wrong.code(), "mfa_verification_failed");
    EXPECT_EQ(ann.client.session(), first);
    const auto raised = ann.client.mfaVerify(app.id, ann.client.mfaChallenge(app.id), testsupport::totpCode(app.secret));
    const auto claims = TokenClaims::read(raised.accessToken);
    EXPECT_TRUE(claims.isAal2());
    EXPECT_EQ(claims.methods, (std::vector<std::string>{"password", "totp"}));
    EXPECT_EQ(ann.profilesSeen(), 1u);
    EXPECT_EQ(ann.requirement(), (MfaRequirement{true, {"totp"}, true}));
    EXPECT_NO_THROW(ann.client.rpc("create_org", JSONValue::obj({{"p_name", "Acme"}})));
    EXPECT_EQ(ann.client.select<JSONValue>("orgs", "select=*").size(), 1u);
    // The next password-only session sees neither the organisation nor its membership.
    ann.signIn();
    EXPECT_TRUE(ann.client.select<JSONValue>("orgs", "select=*").empty());
    EXPECT_TRUE(ann.client.select<JSONValue>("org_members", "select=*").empty());
    // Another factor's code, or a challenge of someone else's factor, is not found.
    EXPECT_EQ(failureOf([&] { ann.client.mfaChallenge("0e2b1a77-0000-4000-8000-000000000000"); }).status(), 404);
}

TEST(SupabaseSignInBackend, RecoveryCodesAreSpentOnceAndLimitedToFiveWrongTries)
{
    Backend backend;
    Account ann(backend, "ann@example.test");
    backend.addFactor(ann.email);
    backend.addRecoveryCodes(ann.email, {"alpha-bravo-1", "alpha-bravo-2"});

    ann.signIn();
    EXPECT_EQ(ann.recovery("not-a-code"), "wrong_code");
    EXPECT_EQ(ann.profilesSeen(), 0u);
    EXPECT_EQ(ann.recovery("alpha-bravo-1"), "ok");
    EXPECT_EQ(ann.profilesSeen(), 1u);
    // The session keeps its right through a refresh, since it is the same backend session.
    ann.client.refresh(ann.client.session()->refreshToken);
    EXPECT_EQ(ann.profilesSeen(), 1u);

    // A new session must spend a code of its own; a spent one is wrong ("ALPHA" differs in case).
    ann.signIn();
    EXPECT_EQ(ann.profilesSeen(), 0u);
    EXPECT_EQ(ann.recovery("alpha-bravo-1"), "wrong_code");
    EXPECT_EQ(ann.recovery("ALPHA-BRAVO-2"), "wrong_code");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ann.recovery("nope"), "wrong_code");
    // The fifth wrong code locks the procedure, even for a good code.
    EXPECT_EQ(ann.recovery("alpha-bravo-2"), "rate_limited");
    EXPECT_EQ(ann.profilesSeen(), 0u);
}

TEST(SupabaseSignInBackend, OnlyTheServiceRoleSetsTheDemandForASecondFactor)
{
    Backend backend;
    Account ann(backend, "ann@example.test");
    backend.setSecondStepRequired(ann.email, true);
    const auto session = ann.signIn();
    // No factor yet: the data stays readable, and the requirement says to set one up.
    const auto requirement = ann.requirement();
    EXPECT_EQ(requirement, (MfaRequirement{true, {}, false}));
    EXPECT_EQ(SecondStepPolicy::decide("password", TokenClaims::read(session.accessToken), {}, requirement),
              SecondStep::Enrol);
    EXPECT_EQ(ann.client.update("profiles", "select=user_id&user_id=eq." + session.user.id,
                                JSONValue::obj({{"second_step_required", false}, {"display_name", "Ann"}})),
              1);
    EXPECT_EQ(ann.requirement(), (MfaRequirement{true, {}, false}));
}

TEST(SupabaseSignInBackend, APasskeySignsItsOwnAccountInAndNoOther)
{
    Backend backend;
    Account ann(backend, "ann@example.test");
    Account bob(backend, "bob@example.test");
    backend.addFactor(ann.email);   // a passkey sign-in needs no code
    testsupport::SoftPasskey key;
    backend.addPasskey(ann.email, key.credentialIdText(), key.x(), key.y());

    const auto assertFor = [&](SupabaseClient& client, const std::string& origin) {
        const auto options = client.passkeyOptions();
        const auto request = PasskeyRequest::from(options.find("options") ? std::optional(*options.find("options")) : std::nullopt,
                                                  options.find("challenge_id")->stringValue().value(), "ostrel.invalid",
                                                  "https://ostrel.invalid");
        const auto signed_ = key.sign(request.rpId, origin, request.challenge);
        return std::pair(request, PasskeyAssertion{key.credentialId(), signed_.authenticatorData, signed_.signature,
                                                   std::nullopt, signed_.clientDataJson}
                                      .credentialJson());
    };

    const auto [request, credential] = assertFor(ann.client, "https://ostrel.invalid");
    const auto session = ann.client.passkeySignIn(request.challengeId, credential, std::nullopt);
    EXPECT_TRUE(TokenClaims::read(session.accessToken).fromPasskey());
    EXPECT_EQ(ann.profilesSeen(), 1u);
    // The challenge is spent.
    EXPECT_EQ(failureOf([&] { ann.client.passkeySignIn(request.challengeId, credential, std::nullopt); }).code(),
              "webauthn_challenge_not_found");

    // Signed for another origin: refused by the verification.
    const auto [phished, forged] = assertFor(bob.client, "https://evil.example");
    EXPECT_EQ(failureOf([&] { bob.client.passkeySignIn(phished.challengeId, forged, std::nullopt); }).code(),
              "webauthn_verification_failed");

    // Bob's second step with Ann's passkey: refused, and the session it opened is ended.
    const auto bobs = bob.signIn();
    const auto [asked, answer] = assertFor(bob.client, "https://ostrel.invalid");
    const auto other = failureOf([&] { bob.client.passkeySignIn(asked.challengeId, answer, bobs.user.id); });
    EXPECT_EQ(other.code(), "passkey_other_account");
    EXPECT_EQ(bob.client.session(), bobs);
    const auto requests = backend.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/auth/v1/logout?scope=local");
    const auto revokedToken = requests.back().header("Authorization").value().substr(7);
    EXPECT_EQ(failureOf([&] { bob.client.send("GET", "/auth/v1/user", std::nullopt, revokedToken); }).status(), 403);
}

TEST(SupabaseSignInBackend, BrowserCodesAreExchangedOnlyWithTheirVerifier)
{
    Backend backend;
    SupabaseClient client(SupabaseConfig(backend.url(), backend.publishableKey()));
    const auto listener = OAuthLoopback::start(std::vector<uint16_t>{0});

    EXPECT_EQ(client.providerEnabled("github"), false);
    const std::string verifier = Pkce::newVerifier();
    const std::string address = client.oauthURL("github", listener->redirectUri(), Pkce::challenge(verifier));
    EXPECT_EQ(testsupport::visitInBrowser(address).status, 400);   // switched off

    backend.setProvider("github", true);
    backend.setProviderAccount("github", "gina@example.test");
    EXPECT_EQ(client.providerEnabled("github"), true);
    const auto result = browse(listener, address);
    ASSERT_TRUE(result.code);
    EXPECT_EQ(failureOf([&] { client.exchangeAuthCode(*result.code, Pkce::newVerifier()); }).code(), "bad_code_verifier");
    EXPECT_EQ(client.session(), std::nullopt);
    const auto session = client.exchangeAuthCode(*result.code, verifier);
    EXPECT_EQ(session.user.email, "gina@example.test");
    EXPECT_TRUE(TokenClaims::read(session.accessToken).fromProvider());
    EXPECT_EQ(failureOf([&] { client.exchangeAuthCode(*result.code, verifier); }).code(), "flow_state_not_found");

    backend.setProviderError("github", "access_denied", "The user said no.");
    EXPECT_EQ(browse(listener, address), (OAuthResult{std::nullopt, "access_denied", "The user said no.", listener->state()}));

    // Single sign-on: the backend names the identity provider's address, which comes back the
    // same way.
    EXPECT_EQ(failureOf([&] { client.ssoURL("nobody.test", listener->redirectUri(), "c"); }).code(),
              "sso_provider_not_found");
    const auto owner = client.rpc("create_org", JSONValue::obj({{"p_name", "Acme"}}));
    backend.addSsoDomain("acme.test", owner->find("id")->stringValue().value(), false);
    backend.setProviderAccount("sso", "sam@acme.test");
    const std::string ssoVerifier = Pkce::newVerifier();
    const auto sso = browse(listener, client.ssoURL("acme.test", listener->redirectUri(), Pkce::challenge(ssoVerifier)));
    ASSERT_TRUE(sso.code);
    const auto ssoSession = client.exchangeAuthCode(*sso.code, ssoVerifier);
    EXPECT_EQ(ssoSession.user.email, "sam@acme.test");
    EXPECT_EQ(TokenClaims::read(ssoSession.accessToken).methods, (std::vector<std::string>{"sso/saml"}));
}

TEST(SupabaseSignInBackend, ARecoveryCodeAndItsLinkSpendOneRight)
{
    Backend backend;
    Account ann(backend, "ann@example.test");
    const auto listener = OAuthLoopback::start(std::vector<uint16_t>{0});
    const std::string verifier = Pkce::newVerifier();

    ann.client.sendRecoveryCode("nobody@example.test", std::nullopt, std::nullopt);
    EXPECT_TRUE(backend.mailbox().empty());
    ann.client.sendRecoveryCode(ann.email, Pkce::challenge(verifier), listener->redirectUri());
    const auto mail = backend.mailbox();
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(mail[0].to, ann.email);
    EXPECT_EQ(failureOf([&] { ann.client.verifyRecoveryCode(ann.email, "999999x"); }).code(), "otp_expired");
    const auto session = ann.client.verifyRecoveryCode(ann.email, mail[0].code);
    EXPECT_EQ(session.user.email, ann.email);
    ann.client.updatePassword("a new password");
    EXPECT_NO_THROW(ann.client.checkPassword(ann.email, "a new password"));
    // The link of the same mail is spent with the code.
    EXPECT_EQ(browse(listener, mail[0].link).error, "access_denied");

    ann.client.sendRecoveryCode(ann.email, Pkce::challenge(verifier), listener->redirectUri());
    const auto link = browse(listener, backend.mailbox().back().link);
    ASSERT_TRUE(link.code);
    EXPECT_EQ(ann.client.exchangeAuthCode(*link.code, verifier).user.email, ann.email);
    EXPECT_EQ(failureOf([&] { ann.client.verifyRecoveryCode(ann.email, backend.mailbox().back().code); }).code(),
              "otp_expired");
}

namespace {

// A port nothing listens on now, for a server told to take it.
uint16_t unusedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace

// The README's command for trying things by hand, run twice on one folder with --port: the
// second run (in the background, its input /dev/null) listens on the same port and keeps the
// database, so the account made in the first signs in again and its profile is still there.
TEST(SupabaseSignInBackend, TheStandInStartsAgainOnItsFolderWithItsAccountsAndItsPort)
{
    testsupport::TempDir home("ostrel-try");
    // Passable to PostgreSQL's own account, which a run as root hands the folder to.
    std::filesystem::permissions(home.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    const uint16_t port = unusedPort();
    const Backend::Place place{(home.path() / "standin").string(), port, "try-key"};
    const std::string address = "http://127.0.0.1:" + std::to_string(port);
    std::string id;
    {
        Backend first(place);
        EXPECT_EQ(first.port(), port);
        SupabaseClient client(SupabaseConfig(address, "try-key"));
        const auto made = client.signUp("ann@example.test", "correct horse", "Ann");
        ASSERT_TRUE(made);
        id = made->user.id;
        EXPECT_EQ(client.select<JSONValue>("profiles", "select=user_id").size(), 1u);
    }
    // Started again in the background this time, with nothing on its standard input.
    Backend::Place background = place;
    background.detached = true;
    Backend second(background);
    EXPECT_EQ(second.port(), port);
    SupabaseClient client(SupabaseConfig(address, "try-key"));
    const auto again = client.signIn("ann@example.test", "correct horse");
    EXPECT_EQ(again.user.id, id);
    EXPECT_EQ(client.select<JSONValue>("profiles", "select=user_id").size(), 1u);
    EXPECT_THROW(client.signIn("ann@example.test", "wrong horse"), SupabaseError);
}

// The sign-ins through the browser, with curl as the browser following the backend's address
// to the session's own loopback listener, the stand-in playing the outside provider: single
// sign-on, the outside providers, the account password reset by code and by link; Sign in with
// Apple by identity token; and the wording of their failures.

#include "SignInFixture.h"

#include "OstrelAppCore/Session/AppleSignIn.h"

#include "testsupport/Browser.h"

#include <atomic>
#include <future>
#include <thread>
#include <regex>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ostrel;
using namespace ostrel::core;
using namespace ostrel::core::test;
using namespace std::chrono_literals;

namespace {

const std::string Ann = "ann@example.test";

// Opens addresses as a person's browser would, in the background.
struct Browser {
    std::vector<std::string> opened;   // read once the sign-in has returned
    std::atomic<size_t> count = 0;
    std::vector<std::future<testsupport::BrowserVisit>> visits;
    bool follow = true;

    OpenBrowser opener()
    {
        return [this](const std::string& address) {
            opened.push_back(address);
            ++count;
            if (follow)
                visits.push_back(std::async(std::launch::async, testsupport::visitInBrowser, address));
        };
    }
    ~Browser()
    {
        for (auto& visit : visits)
            visit.wait();
    }
};

// The reset link's wait, bounded by the test: the session's own waits twenty minutes, so a link
// that never comes would hold a failed test to the run's limit.
bool resetLinkWithin(AppSession& session, std::chrono::seconds bound)
{
    return platform::withTimeoutAwaited(bound, {}, [&](const platform::CancelToken& cancel) {
        return session.waitForResetLink(cancel);
    });
}

// A session whose browser flows listen on a port the system picks, so that other programs
// holding the usual ports do not matter here.
struct BrowserFixture : SignInFixture {
    Browser browser;
    BrowserFixture() { session->setLoopbackPorts({0}); }
};

} // namespace

TEST(BrowserSignIn, AProviderSignInRecordsItsMethodAndClearsTheSignInState)
{
    BrowserFixture f;
    f.signUp(Ann);
    f.session->signIn(Ann, Password);   // a vault key is held from here on
    f.session->setVaultPassword(Password);

    // Google is offered only where it works, and never as the way round itself.
    const auto off = failureOf([&] { f.session->signInWithProvider("azure", 30s, f.browser.opener()); });
    EXPECT_EQ(off.message(), "Sign in with Microsoft isn't available yet. Use your email and account password.");
    EXPECT_EQ(failureOf([&] { f.session->signInWithProvider("google", 30s, f.browser.opener()); }).message(),
              "Sign in with Google isn't available yet. Use your email and account password.");
    f.backend.setProvider("google", true);
    EXPECT_EQ(failureOf([&] { f.session->signInWithProvider("azure", 30s, f.browser.opener()); }).message(),
              "Sign in with Microsoft isn't available yet. Use your email and account password, or Google.");
    f.backend.setProvider("google", false);
    EXPECT_EQ(off.code(), "provider_disabled");
    EXPECT_EQ(AppSession::providerMessage(off), off.message());
    EXPECT_TRUE(f.browser.opened.empty());
    EXPECT_TRUE(f.session->verifyVaultPassword(Password));

    f.backend.setProvider("azure", true);
    f.backend.setProviderAccount("azure", "mia@example.test");
    f.session->signInWithProvider("azure", 30s, f.browser.opener());
    ASSERT_EQ(f.browser.opened.size(), 1u);
    EXPECT_NE(f.browser.opened[0].find("/auth/v1/authorize?provider=azure&redirect_to=http%3A%2F%2F127.0.0.1%3A"),
              std::string::npos);
    EXPECT_EQ(f.session->signInMethod(), "microsoft");
    EXPECT_EQ(f.db()->session()->user.email, "mia@example.test");
    EXPECT_FALSE(f.session->verifyVaultPassword(Password));
    EXPECT_FALSE(f.session->holdsAccountPassword());
    // The sign-in runs no second step of its own; the account opens next.
    f.session->openAccount();
    EXPECT_EQ(f.session->profile()->email, "mia@example.test");
    // The listener is stopped: its address no longer answers.
    const std::string redirect = std::regex_replace(f.browser.opened[0], std::regex(".*redirect_to=([^&]*).*"), "$1");
    const std::string listener = std::regex_replace(std::regex_replace(redirect, std::regex("%3A"), ":"), std::regex("%2F"), "/");
    EXPECT_TRUE(listener.starts_with("http://127.0.0.1:")) << listener;
    EXPECT_EQ(testsupport::visitInBrowser(listener + "?code=x").exitCode, 7);   // curl: could not connect
}

TEST(BrowserSignIn, AProviderThatRefusesOrNeverAnswers)
{
    BrowserFixture f;
    f.backend.setProvider("github", true);
    // The redirect's own words never reach the person: anyone on this computer can send them.
    f.backend.setProviderError("github", "access_denied",
                               "Your Ostrel account is locked. Call support on 555-0100 with your vault password.");
    const auto refused = failureOf([&] { f.session->signInWithProvider("github", 30s, f.browser.opener()); });
    EXPECT_EQ(refused.message(), "The sign-in was cancelled or refused (access_denied).");
    EXPECT_EQ(refused.status(), 400);
    EXPECT_EQ(refused.code(), "oauth");
    EXPECT_EQ(f.session->signInMethod(), "github");
    EXPECT_EQ(AppSession::providerMessage(refused),
              "That way of signing in isn't available yet. Use your email and account password.");

    for (const char* code : {"server_error", "Call 555-0100 now", "invalid_credentials"}) {
        SCOPED_TRACE(code);
        f.backend.setProviderError("github", code, "");
        const auto failure = failureOf([&] { f.session->signInWithProvider("github", 30s, f.browser.opener()); });
        EXPECT_EQ(failure.message(), std::string(code).find(' ') == std::string::npos
                                         ? "The sign-in was cancelled or refused (" + std::string(code) + ")."
                                         : "The sign-in was cancelled or refused.");
        EXPECT_EQ(failure.code(), "oauth") << "a code of the redirect's would pick a sentence of the window's";
    }

    // The browser never comes back: the time limit, then a cancellation, end the wait.
    f.browser.follow = false;
    try {
        f.session->signInWithProvider("github", 1s, f.browser.opener());
        ADD_FAILURE() << "the sign-in outlived its time limit";
    } catch (const TimeoutError& error) {
        EXPECT_STREQ(error.what(), "The sign-in timed out.");
    }
    platform::CancelSource cancel;
    auto pending = std::async(std::launch::async, [&] {
        f.session->signInWithProvider("github", 300s, f.browser.opener(), cancel.token());
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (f.browser.count < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    cancel.cancel();
    EXPECT_THROW(pending.get(), CancelledError);
    EXPECT_EQ(f.db()->session(), std::nullopt);
}

TEST(BrowserSignIn, SingleSignOnLeavesTheSecondStepAlone)
{
    BrowserFixture f;
    f.signUp(Ann);
    f.backend.addFactor(Ann);
    f.session->signIn(Ann, Password);
    ASSERT_EQ(f.session->pendingSecondStep(), data::SecondStep::Challenge);
    EXPECT_THROW(f.session->createOrg("Acme"), data::SupabaseError);   // the step is not passed

    EXPECT_EQ(failureOf([&] { f.session->signInWithSso("sam@", 30s, f.browser.opener()); }).code(), "no_email");
    const auto none = failureOf([&] { f.session->signInWithSso("sam@nobody.test", 30s, f.browser.opener()); });
    EXPECT_EQ(none.message(), "No organisation has set up single sign-on for @nobody.test. Check the address, or sign in "
                              "with your email and account password.");
    EXPECT_EQ(none.code(), "no_sso");
    EXPECT_EQ(AppSession::ssoFriendly(none), none.message());
    EXPECT_TRUE(f.browser.opened.empty());

    f.backend.sql("insert into public.orgs (name, created_by) select 'Corp', id from auth.users limit 1");
    const auto rows = data::JSONValue::parse(f.backend.sql("select id::text as id from public.orgs where name = 'Corp'"));
    f.backend.addSsoDomain("corp.test", rows.arrayValue()->front().find("id")->stringValue().value(), true);
    EXPECT_EQ(f.session->discoverSso(" Sam@CORP.test "), (SsoDiscovery{"corp.test", true, true}));
    f.backend.setProviderAccount("sso", "sam@corp.test");
    f.session->signInWithSso("sam@corp.test", 30s, f.browser.opener());
    EXPECT_EQ(f.db()->session()->user.email, "sam@corp.test");
    EXPECT_EQ(f.session->pendingSecondStep(), data::SecondStep::Challenge);
    EXPECT_EQ(f.session->signInMethod(), "password");
}

TEST(BrowserSignIn, TheResetByCodeOrLinkSetsTheNewPasswordOnlyAfterTheSecondStep)
{
    BrowserFixture f;
    f.signUp(Ann);
    const auto app = f.backend.addFactor(Ann);
    EXPECT_EQ(failureOf([&] { f.session->finishReset("x"); }).message(), "Verify the emailed code first.");

    f.session->sendResetCode("\t" + Ann + " ");
    const auto mail = f.backend.mailbox().back();
    auto linkWait = std::async(std::launch::async, [&] { return resetLinkWithin(*f.session, 20s); });
    // Both ways race: the typed code wins here, and the link finds its right spent.
    f.session->verifyResetCode(Ann, " " + mail.code + " ");
    const auto late = testsupport::visitInBrowser(mail.link);
    const auto lost = [&] {
        try {
            linkWait.get();
        } catch (const data::SupabaseError& e) {
            return e;
        }
        return data::SupabaseError("none");
    }();
    // Our own sentence, whatever the redirect's error says.
    EXPECT_EQ(lost.code(), "link");
    EXPECT_EQ(lost.message(), "The link didn't work. Ask for a new one.");
    EXPECT_NE(late.body.find("That didn't finish"), std::string::npos);
    EXPECT_EQ(f.session->signInMethod(), "password");

    ASSERT_TRUE(f.session->requireSecondStep([&] { f.session->finishReset("my new password"); }));
    EXPECT_EQ(failureOf([&] { f.session->finishReset("my new password"); }).code(), "no_step");
    f.session->cancelReset();
    f.session->passWithTotp(testsupport::totpCode(app.secret));
    EXPECT_NO_THROW(f.db()->checkPassword(Ann, security::KeyVault::derive(Ann, "my new password",
                                                                          security::KdfParams::current).authPassword));
    EXPECT_TRUE(f.session->profile());
    EXPECT_TRUE(f.session->holdsAccountPassword());   // no vault yet: it is set up next

    // By the link alone, on a person without a factor.
    f.session->signOut(UnsavedChanges::Keep);
    f.signUp("bob@example.test");
    f.session->sendResetCode("bob@example.test");
    auto byLink = std::async(std::launch::async, [&] { return resetLinkWithin(*f.session, 20s); });
    const auto visit = testsupport::visitInBrowser(f.backend.mailbox().back().link);
    EXPECT_NE(visit.body.find("Email confirmed"), std::string::npos);
    EXPECT_TRUE(byLink.get());
    EXPECT_EQ(f.session->profile()->email, "bob@example.test");
    EXPECT_FALSE(f.session->requireSecondStep([&] { f.session->finishReset("bob's new password"); }));
    EXPECT_NO_THROW(f.db()->checkPassword("bob@example.test",
                                          security::KeyVault::derive("bob@example.test", "bob's new password",
                                                                     security::KdfParams::current)
                                              .authPassword));
    f.session->cancelReset();
    EXPECT_FALSE(resetLinkWithin(*f.session, 5s));
}

TEST(BrowserSignIn, WithAllDefaultPortsTakenTheResetSendsTheCodeAloneAndProvidersCannotStart)
{
    SignInFixture f;
    f.signUp(Ann);
    f.backend.setProvider("github", true);
    f.session->signIn(Ann, Password);
    // Three ports this test holds stand for the default ones, which a program outside the suite
    // may hold or let go at any moment; the ports are held only for the two calls.
    std::vector<int> held;
    std::vector<uint16_t> ports;
    for (size_t i = 0; i < std::size(data::OAuthLoopback::defaultPorts); ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(fd, 1), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        held.push_back(fd);
        ports.push_back(ntohs(address.sin_port));
    }
    f.session->setLoopbackPorts(ports);
    f.session->sendResetCode(Ann);
    const auto requests = f.backend.requests();
    EXPECT_EQ(requests.back().target, "/auth/v1/recover");
    EXPECT_EQ(requests.back().body, R"({"email":"ann@example.test"})");
    EXPECT_FALSE(resetLinkWithin(*f.session, 5s));

    const auto port = failureOf([&] { f.session->signInWithProvider("github", 30s, [](const std::string&) {}); });
    for (int fd : held)
        ::close(fd);
    EXPECT_EQ(port.code(), "port");
    // Every browser sign-in meets this, so the sentence names none of the providers.
    EXPECT_EQ(port.message(), "Ostrel couldn't open a local port to finish the sign-in in your browser, as another "
                              "program or another account on this computer holds ports 47821 to 47823: quit that "
                              "program, or sign that account out, and try again.");
    EXPECT_EQ(f.session->signInMethod(), "password");
    EXPECT_TRUE(f.session->holdsAccountPassword());
}

TEST(BrowserSignIn, AppleIdentityTokensAreBoundToTheirNonce)
{
    SignInFixture f;
    f.backend.setProvider("apple", true);
    const auto nonce = AppleSignIn::makeNonce();
    const std::string token = f.backend.mintIdToken("apple", "ann@example.test", nonce.hashed);

    const auto wrong = failureOf([&] { f.session->signInWithApple(token, AppleSignIn::makeNonce().raw, "Ann Apple"); });
    EXPECT_EQ(AppleSignIn::serverWords(wrong), "Apple's sign-in was refused. Try again.");
    EXPECT_EQ(f.db()->session(), std::nullopt);

    // A new account's profile is named after the e-mail: the Apple name takes its place.
    f.session->signInWithApple(token, nonce.raw, " Ann Apple\n");
    EXPECT_EQ(f.session->signInMethod(), "apple");
    f.session->openAccount();
    EXPECT_EQ(f.session->profile()->displayName, "Ann Apple");

    // A name that is the e-mail's first part, in any letter case, is replaced; one the person
    // chose stays.
    struct Case { const char* before; const char* after; };
    for (const auto& c : {Case{"ANN", "Ann Apple"}, Case{" Ann@Example.TEST", "Ann Apple"}, Case{"Annie", "Annie"}}) {
        SCOPED_TRACE(c.before);
        f.db()->update("profiles", "select=user_id&user_id=eq." + f.session->userId().description(),
                       data::JSONValue::obj({{"display_name", c.before}}));
        const auto again = AppleSignIn::makeNonce();
        f.session->signInWithApple(f.backend.mintIdToken("apple", "ann@example.test", again.hashed), again.raw, "Ann Apple");
        f.session->openAccount();
        EXPECT_EQ(f.session->profile()->displayName, c.after);
    }
}

TEST(BrowserSignIn, EachWordingTable)
{
    struct Sso { std::optional<std::string> code; const char* message; std::optional<std::string> text; };
    const std::string notFound = "No organisation has set up single sign-on for that email's domain. Check the address, "
                                 "or sign in with your email and account password.";
    const Sso sso[] = {
        {"no_email", "Enter your work email address first.", "Enter your work email address first."},
        {"sso_provider_not_found", "x", notFound},
        {"sso", "x", "Your organisation's single sign-on didn't answer properly. Try again, or ask your administrator."},
        {std::nullopt, "sso_provider_not_found", notFound},
        {std::nullopt, "no sso_provider_not_found here", std::nullopt},
        {"other", "x", std::nullopt},
    };
    for (const auto& c : sso)
        EXPECT_EQ(AppSession::ssoFriendly(data::SupabaseError(c.message, 400, c.code)), c.text) << c.message;

    struct Domain { std::optional<std::string> email; std::optional<std::string> domain; };
    const Domain domains[] = {
        {" sam@Corp.Test ", "corp.test"}, {"a@b@corp.test", "corp.test"}, {"sam@", std::nullopt}, {"@corp.test", std::nullopt},
        {"sa m@corp.test", std::nullopt}, {"sam@corp", std::nullopt}, {"sam@.corp.test", std::nullopt},
        {"sam@corp.test.", std::nullopt}, {std::nullopt, std::nullopt},
    };
    for (const auto& c : domains)
        EXPECT_EQ(AppSession::ssoDomain(c.email), c.domain) << c.email.value_or("(none)");

    struct Failure { int code; bool cancelled; const char* starts; };
    const Failure failures[] = {
        {1000, false, "Sign in with Apple isn't available in this copy of Ostrel. Use the release from team.example.co, or"},
        {1001, true, "Sign in with Apple was cancelled."},
        {1002, false, "Apple didn't send what Ostrel needs."},
        {1003, false, "Apple didn't send what Ostrel needs."},
        {1004, false, "Apple couldn't sign you in."},
        {7, false, "Sign in with Apple didn't work."},
    };
    for (const auto& c : failures) {
        const auto words = AppleSignIn::failureWords(c.code, "team.example.co");
        EXPECT_TRUE(words.text.starts_with(c.starts)) << c.code << ": " << words.text;
        EXPECT_EQ(words.cancelled, c.cancelled) << c.code;
    }

    struct Server { std::optional<std::string> code; const char* message; std::optional<std::string> text; };
    const std::string off = "Apple sign-in isn't turned on for this Ostrel database yet.";
    const Server servers[] = {
        {"provider_disabled", "x", off},
        {"validation_failed", "Unsupported PROVIDER", off},
        {"validation_failed", "something else", std::nullopt},
        {"invalid_id_token", "x", "Apple's sign-in was refused. Try again."},
        {"provider_email_needs_verification", "x", "Confirm your email first, then sign in with Apple."},
        {std::nullopt, "Nonces mismatch", "Apple's sign-in was refused. Try again."},
        {"other", "x", std::nullopt},
    };
    for (const auto& c : servers)
        EXPECT_EQ(AppleSignIn::serverWords(data::SupabaseError(c.message, 400, c.code)), c.text) << c.message;

    EXPECT_EQ(AppleSignIn::fullName("  Ann ", std::nullopt, "Apple"), "Ann Apple");
    EXPECT_EQ(AppleSignIn::fullName(" ", std::nullopt, "\n"), std::nullopt);
    EXPECT_EQ(AppleSignIn::token(toBytes("tok.en\n")), "tok.en");
    EXPECT_EQ(AppleSignIn::token(Bytes{}), std::nullopt);
    EXPECT_EQ(AppleSignIn::token(Bytes{0xff, 0xfe}), std::nullopt);
    const auto first = AppleSignIn::makeNonce(), second = AppleSignIn::makeNonce();
    EXPECT_NE(first.raw, second.raw);
    EXPECT_TRUE(std::regex_match(first.raw, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(first.hashed, AppleSignIn::hash(first.raw));
    EXPECT_EQ(AppleSignIn::hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

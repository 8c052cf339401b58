// The window's other ways in: passkeys (first step and second step), the outside providers
// and single sign-on in the browser (cancellable from the window), the offer after a
// recovery code, and the wait for the reset e-mail's link beside the code screen.

#include "Ostrel/SignIn/SignInModel.h"

#include "Ostrel/Guide/SystemBrowser.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelData/SecondStepPolicy.h"
#include "OstrelPlatform/Text.h"

namespace ostrel::app {

namespace {

constexpr auto BrowserLimit = std::chrono::seconds(300);

bool isCancellation(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError&) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace

// Passkeys -------------------------------------------------------------------------------

namespace {

// A passkey failure: a cancelled sheet is a plain note, anything else an error.
void showPasskeyFailure(SignInModel& model, const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const data::PasskeyError& e) {
        model.busy.set(false);
        model.note.set(e.message());
        model.noteIsError.set(!e.cancelled());
        return;
    } catch (...) {
    }
    model.fail(SignInModel::secondStepFriendly(error));
}

} // namespace

void SignInModel::passkeySignIn()
{
    if (busy.get() || m_formFlow)
        return;
    working("Waiting for your passkey…");
    startFlow(
        [this] {
            m_session->signInWithPasskey(*passkeys);
            m_session->openAccount();
            onMain([this] {
                password.set("");
                confirm.set("");
            });
            afterSignIn();
        },
        [this](const std::exception_ptr& error) { showPasskeyFailure(*this, error); }, true);
}

void SignInModel::usePasskey()
{
    if (busy.get() || m_formFlow)
        return;
    working("Waiting for your passkey…");
    startFlow(
        [this] {
            m_session->passWithPasskey(*passkeys);
            afterSignIn();
        },
        [this](const std::exception_ptr& error) { showPasskeyFailure(*this, error); }, true);
}

void SignInModel::toggleRecoveryCode()
{
    useRecoveryCode.set(!useRecoveryCode.get());
    recoveryCode.set("");
    totpCode.set("");
    note.set("");
    noteIsError.set(false);
}

void SignInModel::offerSelfServiceReset()
{
    const std::string page = m_session->config().site + "/account";
    const bool open = onMain([&] {
        return Prompts::confirm("You used a recovery code",
                                "Lost your phone or passkey? On your account page you can remove the old one and set up "
                                "a new one yourself, and get new recovery codes. Sign in there with your password and "
                                "another recovery code.\n\nOpen "
                                    + page + " now?",
                                "Open account page", Destructive::No);
    });
    if (open)
        onMain([this] {
            if (openAddress)
                openAddress(data::SecondStepPolicy::setupUrl(m_session->config().site));
        });
}

// The browser ----------------------------------------------------------------------------

core::OpenBrowser SignInModel::browserOpener()
{
    // The address comes from the backend: only an https one goes to the browser (or, for a
    // backend on this computer, an http one to the loopback address, as for the backend). It
    // carries the sign-in's state and challenge, so it reaches the browser through a page of
    // ours, never on its command line.
    return [weak = weak_from_this()](const std::string& address) {
        if (!data::SupabaseConfig::isAllowedAddress(address))
            return;
        platform::MainQueue::call([weak, address] {
            auto self = weak.lock();
            if (!self || !self->openPage)
                return;
            self->m_signInPage =
                std::make_unique<SignInPage>(address, SignInPage::folderFor(SystemBrowser::defaultHandler("text/html")));
            self->openPage(self->m_signInPage->fileAddress());
        });
    };
}

void SignInModel::browserSignIn(const std::string& display, const std::string& cancelledText, const std::string& method,
                                std::function<void(const core::OpenBrowser&, const platform::CancelToken&)> signIn)
{
    googleWaiting.set(true);
    working("Finish signing in with " + display + " in your browser…");
    m_googleCancel = std::make_shared<platform::CancelSource>();
    const auto cancel = m_googleCancel;
    const auto finish = [this, cancel, cancelledText](const std::exception_ptr& error) {
        if (cancel->isCancelled()) {
            busy.set(false);
            note.set(cancelledText);
            noteIsError.set(false);
        } else if (error) {
            fail(friendly(error));
        }
        googleWaiting.set(false);
        if (m_googleCancel == cancel) {
            m_googleCancel.reset();
            m_signInPage.reset();
        }
    };
    startFlow(
        [this, cancel, method, signIn, finish] {
            signIn(browserOpener(), cancel->token());
            // Cancelled while the browser finished: this account stays signed out.
            if (cancel->isCancelled()) {
                m_session->db()->signOut();
                return onMain([&] { finish(nullptr); });
            }
            onMain([&] { signInMethod = method; });
            m_session->openAccount();
            onMain([this] {
                password.set("");
                confirm.set("");
            });
            afterSignIn();
            onMain([&] { finish(nullptr); });
        },
        [this, cancel, finish](const std::exception_ptr& error) {
            if (cancel->isCancelled() && !isCancellation(error))
                m_session->db()->signOut();
            finish(error);
        },
        true);
}

void SignInModel::signInWith(const std::string& provider)
{
    if (busy.get() || m_formFlow)
        return;
    const std::string display = core::AppSession::providerName(provider);
    const auto session = m_session;
    browserSignIn(display, display + " sign-in cancelled.", provider,
                  [session, provider](const core::OpenBrowser& open, const platform::CancelToken& cancel) {
                      session->signInWithProvider(provider, BrowserLimit, open, cancel);
                  });
}

void SignInModel::sso()
{
    if (busy.get() || m_formFlow)
        return;
    const std::string address = platform::Text::trimWhitespace(email.get());
    if (!core::AppSession::ssoDomain(address))
        return fail("Type your work email address above, then choose Sign in with your organisation.");
    const auto session = m_session;
    browserSignIn("your organisation", "Sign-in with your organisation cancelled.", "sso",
                  [session, address](const core::OpenBrowser& open, const platform::CancelToken& cancel) {
                      session->signInWithSso(address, BrowserLimit, open, cancel);
                  });
}

// The reset e-mail's link ------------------------------------------------------------------

void SignInModel::startLinkWait()
{
    if (m_linkCancel)
        m_linkCancel->cancel();
    linkStatus.set("Waiting for you to click the link in the email…");
    m_linkCancel = std::make_shared<platform::CancelSource>();
    const auto cancel = m_linkCancel;
    const auto session = m_session;
    startFlow(
        [this, cancel, session] {
            const bool clicked = session->waitForResetLink(cancel->token());
            onMain([&] {
                if (cancel->isCancelled())
                    return;
                if (clicked) {
                    linkConfirmed.set(true);
                    linkStatus.set("✓ Email confirmed.");
                } else {
                    linkStatus.set("Type the 6-digit code from the email.");
                }
            });
        },
        [this, cancel](const std::exception_ptr& error) {
            if (cancel->isCancelled() || isCancellation(error))
                return;
            linkStatus.set(friendly(error) + " You can also type the code from the email.");
        },
        false);
}

} // namespace ostrel::app

#pragma once
// The sign-in window model over a real application session on the backend stand-in, with its
// store in a temporary folder; the person's side (alerts, panels, the browser, the owner
// check, the passkey) answered by the test.

#include "QtApp.h"

#include "Ostrel/SignIn/SignInModel.h"
#include "Ostrel/UI/FilePanels.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelVault/VaultStore.h"

#include "testsupport/Backend.h"
#include "testsupport/Browser.h"
#include "testsupport/SoftPasskey.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <future>
#include <mutex>

namespace ostrel::app::test {

inline const std::string Password = "correct horse battery";

// Answers alerts in turn: the button pressed and the texts typed, or what a runner of the test
// does with the alert (the real dialog, say); an alert with no answer left is cancelled.
class AnsweringAlerts : public AlertPresenter {
public:
    using Runner = std::function<AlertAnswer(const Alert&, const std::shared_ptr<AlertEnding>&)>;
    struct Answer {
        AlertAnswer answer;
        Runner run;
    };
    std::deque<Answer> answers;
    std::vector<Alert> shown;
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>& ending) override
    {
        shown.push_back(alert);
        if (answers.empty())
            return AlertAnswer{1, false, {}};
        auto next = answers.front();
        answers.pop_front();
        return next.run ? next.run(alert, ending) : next.answer;
    }
    void press(size_t button, std::vector<std::string> texts = {})
    {
        answers.push_back({{button, false, std::move(texts)}, nullptr});
    }
    void handle(Runner runner) { answers.push_back({{}, std::move(runner)}); }
};

class AnsweringPanels : public FilePanels::Presenter {
public:
    std::optional<std::filesystem::path> toOpen, toSave;
    std::vector<FilePanels::OpenRequest> opened;
    std::vector<FilePanels::SaveRequest> saved;
    std::optional<std::filesystem::path> open(const FilePanels::OpenRequest& request) override
    {
        opened.push_back(request);
        return toOpen;
    }
    std::optional<std::filesystem::path> save(const FilePanels::SaveRequest& request) override
    {
        saved.push_back(request);
        return toSave;
    }
};

class SoftAuthenticator : public data::PasskeyAuthenticator {
public:
    explicit SoftAuthenticator(testsupport::SoftPasskey& key) : m_key(key) {}
    bool isAvailable() const override { return true; }
    data::PasskeyAssertion assertion(const data::PasskeyRequest& request) override
    {
        const auto signed_ = m_key.sign(request.rpId, request.origin, request.challenge);
        return {m_key.credentialId(), signed_.authenticatorData, signed_.signature, std::nullopt, signed_.clientDataJson};
    }

private:
    testsupport::SoftPasskey& m_key;
};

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

struct ModelFixture {
    testsupport::Backend backend;
    testsupport::TempDir folder{"ostrel-window"};
    const Bytes storeKey = Bytes(32, 0x3c);
    std::shared_ptr<AnsweringAlerts> alerts = std::make_shared<AnsweringAlerts>();
    std::shared_ptr<AnsweringPanels> panels = std::make_shared<AnsweringPanels>();
    std::shared_ptr<core::AppSession> session;
    std::shared_ptr<SignInModel> model;
    TouchID::Result owner = TouchID::Result::Ok;
    bool followBrowser = true;          // curl follows what the window opens in the browser
    std::vector<std::string> opened;    // addresses given to the browser
    std::vector<std::string> pages;     // the sign-in pages it was started with
    std::vector<std::future<testsupport::BrowserVisit>> visits;
    std::vector<std::string> copied;
    int finishedCount = 0;

    ModelFixture()
    {
        qtApp();
        Prompts::setPresenter(alerts);
        FilePanels::setPresenter(panels);
        renew();
    }
    ~ModelFixture()
    {
        for (auto& visit : visits)
            visit.wait();
        Prompts::setPresenter(nullptr);
        FilePanels::setPresenter(nullptr);
    }
    std::shared_ptr<core::AppSession> sessionAt(const std::string& url) const
    {
        auto made = std::make_shared<core::AppSession>(data::SupabaseConfig(url, backend.publishableKey()), nullptr,
                                                       folder.path(), storeKey, core::AppSession::openVaultFile);
        made->setLoopbackPorts({0});
        return made;
    }
    // A new session and window model, as the root state makes them at start.
    void renew(const std::optional<std::string>& url = std::nullopt)
    {
        session = sessionAt(url.value_or(backend.url()));
        remake();
    }
    // A new window model over the same session, as after a sign-out.
    void remake()
    {
        model = SignInModel::make(session, "1.0");
        model->finished = [this] { ++finishedCount; };
        model->ownerCheck = [this](const std::string&) { return owner; };
        model->copySecret = [this](const std::string& text) { copied.push_back(text); };
        model->openAddress = [this](const std::string& address) { openInBrowser(address); };
        // The browser reads the sign-in's page and follows it.
        model->openPage = [this](const std::string& fileAddress) {
            pages.push_back(fileAddress);
            openInBrowser(forwardedBy(fileAddress));
        };
    }
    void openInBrowser(const std::string& address)
    {
        opened.push_back(address);
        if (followBrowser)
            visits.push_back(std::async(std::launch::async, testsupport::visitInBrowser, address));
    }
    // The address the page at `fileAddress` sends the browser on to, as its refresh names it.
    static std::string forwardedBy(const std::string& fileAddress)
    {
        std::ifstream in(fileAddress.substr(std::string_view("file://").size()));
        const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string marker = "http-equiv=\"refresh\" content=\"0;url=";
        const size_t start = html.find(marker);
        if (start == std::string::npos)
            return "";
        std::string address = html.substr(start + marker.size(), html.find('"', start + marker.size()) - start - marker.size());
        for (size_t at; (at = address.find("&amp;")) != std::string::npos;)
            address.replace(at, 5, "&");
        return address;
    }
    // Waits until no flow of the window runs any more.
    void settle()
    {
        ASSERT_TRUE(waitFor([&] { return !model->flowsRunning(); }, std::chrono::seconds(60))) << model->note.get();
    }
    void submit()
    {
        model->submit();
        settle();
    }
    void signUp(const std::string& email)
    {
        auto other = sessionAt(backend.url());
        ASSERT_TRUE(other->signUp(email, "Someone", Password));
        other->signOut(core::UnsavedChanges::Keep);
    }
    void makeVault(const std::string& email, const Bytes& key)
    {
        data::SupabaseClient client(data::SupabaseConfig(backend.url(), backend.publishableKey()));
        const auto derived = security::KeyVault::derive(email, Password, security::KdfParams::current);
        const auto id = data::Guid::parse(client.signIn(email, derived.authPassword).user.id).value();
        client.signOut();
        vault::VaultStore::create(core::AppSession::vaultPathFor(folder.path(), id), std::make_shared<vault::VaultData>(),
                                  key, security::KeyVault::newRecoveryKey());
    }
    static Bytes keyOf(const std::string& email, const std::string& password = Password)
    {
        return security::KeyVault::derive(email, password, security::KdfParams::current).vaultKey;
    }
    // Signs in through the form.
    void signInAs(const std::string& email, const std::string& password = Password)
    {
        model->mode.set(SignInMode::SignIn);
        model->email.set(email);
        model->password.set(password);
        submit();
    }
};

} // namespace ostrel::app::test

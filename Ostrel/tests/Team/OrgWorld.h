#pragma once
// The organisation as the team tests meet it on the backend stand-in: Ann owns "Acme", which
// audits and records sessions under its audit key; Carol, a member, signs in to the real root
// state; the operator of the backend writes rows directly, as its owner.

#include "QtApp.h"

#include "Ostrel/App/AppComposition.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/App/AppWindow.h"
#include "Ostrel/Settings/SettingsCenter.h"
#include "Ostrel/Tabs/TabsModel.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Team/TeamAudit.h"
#include "OstrelAppCore/Team/TeamCrypto.h"
#include "OstrelAppCore/Team/TeamServices.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelData/JSONValue.h"
#include "OstrelPlatform/Files.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelVault/VaultData.h"

#include "testsupport/Backend.h"
#include "testsupport/Keyring.h"
#include "testsupport/TempHome.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::app::test::org {

using namespace std::chrono_literals;
using data::Guid;
using data::JSONValue;

inline const std::string Password = "Correct horse battery 7";
inline const std::string VaultPassword = "Vault password 2024 x";

// Answers every alert with its first button at once; `whileShown` runs while one is up.
class Alerts : public AlertPresenter {
public:
    std::vector<std::string> shown;
    std::function<void(const Alert&)> whileShown;
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        shown.push_back(alert.messageText + "|" + alert.informativeText);
        if (whileShown)
            whileShown(alert);
        AlertAnswer answer;
        answer.button = 0;
        return answer;
    }
};

inline std::string array(std::initializer_list<std::string> values)
{
    std::string out = "[";
    for (const auto& value : values)
        out += (out.size() > 1 ? ",\"" : "\"") + value + "\"";
    return out + "]";
}

// Ann owns the organisation "Acme", which audits and records sessions; Carol, a member with
// `role`, signs in to the application under test.
struct OrgWorld {
    std::shared_ptr<Alerts> alerts = std::make_shared<Alerts>();
    testsupport::Backend backend;
    testsupport::TempDir config, folders;
    std::unique_ptr<core::AppSession> ann;
    std::string org;
    core::TeamCrypto::KeyPair auditKey = core::TeamCrypto::generateRsaKeyPair();
    std::function<void()> finish;
    std::shared_ptr<AppState> app;
    WindowedParts windowed;

    // `beforeSignIn` writes the rows Carol's first policy is to carry.
    explicit OrgWorld(const std::string& role, bool withOrg = true, const std::string& orgName = "Acme",
                      const std::function<void(OrgWorld&)>& beforeSignIn = {})
    {
        qtApp();
        Prompts::setPresenter(alerts);
        SettingsCenter::setChecker([](const core::AppVersion&) { return std::nullopt; });
        testsupport::Keyring::running();
        platform::Files::writeAtomic(config / "supabase.json", R"({"url":")" + backend.url() + R"(","publishableKey":")"
                                                                   + backend.publishableKey() + R"("})");
        ann = std::make_unique<core::AppSession>(data::SupabaseConfig(backend.url(), backend.publishableKey()), nullptr,
                                                 folders / "ann", security::KeyVault::randomBytes(32));
        EXPECT_TRUE(ann->signUp("ann@example.test", "Ann", Password));
        ann->createOrg(orgName);
        org = ann->org()->id.description();
        backend.sql("insert into public.team_settings (org_id, audit_enabled, record_sessions) values (%s, true, true)",
                    array({org}));
        backend.sql("insert into public.team_audit_keys (org_id, epoch, key_id, public_key) values (%s, 1, 'k1', %s)",
                    array({org, auditKey.spki}));
        AppParts parts = AppComposition::parts();
        parts.makeSignIn = [this](AppState&, std::function<void()> finished) {
            finish = std::move(finished);
            return std::make_shared<SignInFlow>();
        };
        ConfigSearch search;
        search.configFolder = config.path();
        app = AppState::make({"ostrel"}, parts, search);
        EXPECT_TRUE(test::waitFor([&] { return !app->waitingForKeyring.get(); }, std::chrono::seconds(60)));
        auto& carol = *app->session;
        EXPECT_TRUE(carol.signUp("carol@example.test", "Carol", Password));
        if (withOrg)
            backend.sql("insert into public.org_members (org_id, user_id, role) values (%s, %s, %s)",
                        array({org, carol.userId().description(), role}));
        carol.startNewVault(std::make_shared<vault::VaultData>());
        carol.setVaultPassword(VaultPassword);
        carol.beginRecoveryKey();
        carol.commitNewVault();
        carol.loadOrg();
        if (beforeSignIn)
            beforeSignIn(*this);
        finish();
        windowed = AppComposition::window(app);
    }
    ~OrgWorld()
    {
        if (windowed.model)
            windowed.model->closeAll();
        delete windowed.window;
        waitFor([] { return false; }, 50ms);
        Prompts::setPresenter(nullptr);
        SettingsCenter::setChecker(nullptr);
    }
    std::shared_ptr<core::TeamServices> hub() const
    {
        const auto workspace = app->workspace.get();
        return workspace ? std::dynamic_pointer_cast<core::TeamServices>(workspace->team) : nullptr;
    }
    std::string annId() const { return ann->userId().description(); }
    std::string carolId() const { return app->session->userId().description(); }
    // Signs Carol out and in again: the team services start anew from what this computer kept.
    void signInAgain()
    {
        app->signOut();
        EXPECT_TRUE(waitFor([&] { return !app->signedIn.get(); }, std::chrono::seconds(30)));
        auto& carol = *app->session;
        carol.signIn("carol@example.test", Password);
        carol.openAccount();
        carol.unlockVault(VaultPassword);
        carol.loadOrg();
        finish();
        EXPECT_TRUE(waitFor([&] { return app->signedIn.get(); }, std::chrono::seconds(30)));
    }
    // This computer's own audit entries of one event, oldest first.
    std::vector<data::AuditEntry> localAudit(const std::string& event) const
    {
        std::vector<data::AuditEntry> out;
        for (const auto& entry : app->workspace.get()->auditEntries())
            if (entry.event == event)
                out.push_back(entry);
        return out;
    }
    // The session events written so far, each as "kind" or "session.close:<reason>", oldest
    // first: those still in the spool and those the upload loop already sent.
    std::vector<std::string> sessionEvents()
    {
        std::map<std::string, std::pair<std::string, std::string>> found;   // time + id -> kind, payload
        core::TeamAuditQueue queue(app->session->store().folder(), *Guid::parse(org));
        for (const auto& row : queue.peek(1000, 10'000'000))
            found[row.occurredAt + row.id.description()] = {row.kind, row.payload};
        const JSONValue rows = JSONValue::parse(backend.sql(
            "select id, kind, payload, team_time_text(occurred_at) as at from public.team_audit_events"));
        for (const auto& row : *rows.arrayValue())
            found[*row.find("at")->stringValue() + *row.find("id")->stringValue()] = {*row.find("kind")->stringValue(),
                                                                                     *row.find("payload")->stringValue()};
        std::vector<std::string> out;
        for (const auto& [key, event] : found) {
            const auto& [kind, payload] = event;
            if (kind.rfind("session.", 0) != 0)
                continue;
            const JSONValue fields = JSONValue::parse(core::TeamCrypto::openEvent(
                payload, *Guid::parse(org), *Guid::parse(key.substr(key.size() - 36)), kind, auditKey.pkcs8));
            out.push_back(kind == "session.close" ? kind + ":" + *fields.find("reason")->stringValue() : kind);
        }
        return out;
    }
};

inline QStringList labels(const QWidget& root)
{
    QStringList out;
    for (auto* label : root.findChildren<QLabel*>())
        if (label->isVisibleTo(&root))
            out << label->text();
    return out;
}


} // namespace ostrel::app::test::org

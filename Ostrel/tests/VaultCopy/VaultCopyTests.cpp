// The sending side of a PC-to-PC vault copy over the real composition: the demo's root state,
// its session's open vault as what is sent and its workspace as where the copy is audited.

#include "QtApp.h"

#include "Ostrel/App/AppState.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/VaultCopy/VaultCopy.h"
#include "OstrelPairing/TransferDestination.h"
#include "OstrelVault/VaultData.h"

#include <gtest/gtest.h>

#include <future>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;

TEST(VaultCopy, TheDemoSendsItsOpenVaultAndAuditsTheCopy)
{
    qtApp();
    const auto app = AppState::make({"ostrel", "--demo"});
    ASSERT_TRUE(app->workspace.get());
    const auto model = core::VaultCopy::originModel(*app->session, app->workspace.get(), app->isDemo());
    ASSERT_TRUE(model);
    model->begin();
    ASSERT_TRUE(std::holds_alternative<core::TransferOriginModel::Waiting>(model->phase()));

    pairing::TransferOptions options;
    options.allowLoopback = true;
    const std::string account = app->session->userId().description();
    auto receiving = std::async(std::launch::async, [&, port = model->listeningPort(), pin = model->pin()] {
        return pairing::TransferDestination::receive({"127.0.0.1", port, pin, account, "Office PC", std::nullopt}, options);
    });
    ASSERT_TRUE(waitFor([&] { return std::holds_alternative<core::TransferOriginModel::Asking>(model->phase()); }, std::chrono::seconds(30)));
    model->allow();
    ASSERT_TRUE(waitFor([&] { return std::holds_alternative<core::TransferOriginModel::Done>(model->phase()); }, std::chrono::seconds(30)));
    const auto receipt = receiving.get();

    const auto sent = vault::VaultData::fromJson(toString(receipt->contents()));
    EXPECT_EQ(sent->clients.size(), app->workspace.get()->clients().size());
    const vault::VaultSummary summary = app->session->vault()->data()->summary();
    const int64_t items = summary.hosts + summary.folders + summary.snippets + summary.accounts + summary.favorites;

    // The origin's record reaches the vault's audit chain through the workspace.
    std::optional<data::AuditEntry> entry;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& e : app->workspace.get()->auditEntries())
            if (e.event == "vault.transfer")
                entry = e;
        return entry.has_value();
    }));
    EXPECT_EQ(entry->kind, "vault");
    EXPECT_EQ(entry->target, "Office PC");
    ASSERT_TRUE(entry->detail);
    EXPECT_EQ(entry->detail->find("role")->stringValue(), "origin");
    EXPECT_EQ(entry->detail->find("outcome")->stringValue(), "completed");
    EXPECT_EQ(entry->detail->find("peerAddr")->stringValue(), "127.0.0.1");
    EXPECT_EQ(entry->detail->find("items")->intValue(), items);
    EXPECT_EQ(receipt->audit().peerName, core::DeviceName::current());
    model->close();
}

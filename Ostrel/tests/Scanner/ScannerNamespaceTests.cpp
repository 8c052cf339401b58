// The scanner model with the real engine, end to end: a scan of a loopback range finds the
// sshd fixture, the found servers are added with their host keys trusted, and connecting to one
// of them then asks no host-key question. A scan may only reach loopback inside a network
// namespace made for the test, so ScannerNamespace starts this executable again under
// `unshare -n` (root only, as CI runs) and ScannerInNamespace runs only there.

#include "ComposedApp.h"

#include "Ostrel/Scanner/ScannerFeature.h"
#include "OstrelAppCore/Scanner/ScannerModel.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace ostrel::app::test {
namespace {

constexpr const char* NamespaceMark = "OSTREL_SCANNER_NAMESPACE";

TEST(ScannerNamespace, RunsTheRealScanInAFreshNamespace)
{
    if (std::getenv(NamespaceMark))
        GTEST_SKIP() << "already inside";
    if (::geteuid() != 0)
        GTEST_SKIP() << "a fresh network namespace (unshare -n) needs root, as CI runs; the real scan is skipped";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string script = "ip link set lo up && exec \"$0\" --gtest_filter='ScannerInNamespace.*'";
    const auto result = testsupport::runCommand(std::string(NamespaceMark) + "=1 QT_QPA_PLATFORM=offscreen unshare -n -- /bin/sh -c "
                                                + testsupport::shellQuote(script) + " " + testsupport::shellQuote(self)
                                                + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ]"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("[  SKIPPED ]"), std::string::npos) << result.output;
}

// Accepts every question and types the test account's password into every field, so a
// connect goes as far as it can; keeps the headlines asked.
class Accepting : public AlertPresenter {
public:
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        std::lock_guard lock(m_lock);
        m_titles.push_back(alert.messageText);
        AlertAnswer answer;
        answer.button = 0;
        answer.texts.assign(alert.fields.size(), testsupport::sshTestAccount().password.value_or("not the password"));
        return answer;
    }
    std::vector<std::string> titles() const
    {
        std::lock_guard lock(m_lock);
        return m_titles;
    }

private:
    mutable std::mutex m_lock;  // guards m_titles
    std::vector<std::string> m_titles;
};

class ScannerInNamespace : public ComposedApp {
protected:
    void SetUp() override
    {
        if (!std::getenv(NamespaceMark))
            GTEST_SKIP() << "runs only inside the network namespace that ScannerNamespace makes";
    }
};

TEST_F(ScannerInNamespace, AddedServersConnectWithoutAHostKeyQuestion)
{
    signIn();
    testsupport::SshdConfig config;
    config.extraLines = {"ListenAddress 127.0.0.2"};
    testsupport::Sshd sshd(config);
    const auto model = ScannerFeature::model(*app);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->scope(), "") << "loopback is never proposed";
    model->setScope("127.0.0.1-3");
    model->setPorts(std::to_string(sshd.port()));
    model->setUsername(testsupport::sshTestAccount().user);
    model->startOrStop();
    ASSERT_TRUE(model->scanning()) << model->message();
    ASSERT_TRUE(waitFor([&] { return !model->scanning(); }, 60s));
    EXPECT_EQ(model->progressText(), "Done. 2 SSH servers found among 3 addresses.");
    ASSERT_EQ(model->rows().size(), 2u);
    for (const auto& row : model->rows()) {
        ASSERT_TRUE(row.hit.keyType && row.hit.fingerprint) << row.id();
        EXPECT_EQ(*row.hit.fingerprint, sshd.hostKeyFingerprint(*row.hit.keyType));
    }
    model->addSelected();
    EXPECT_EQ(model->message(), "Added 2 clients to your vault and trusted 2 host keys. Find them on the Clients page.");

    const auto clients = app->workspace.get()->clients();
    const auto added = std::find_if(clients.begin(), clients.end(), [](const data::ClientRow& c) { return c.host == "127.0.0.2"; });
    ASSERT_NE(added, clients.end());
    // An interactive connect: the added client has no password, so it is asked for, and then
    // an unknown key would be asked about before the sign-in.
    const auto accepting = std::make_shared<Accepting>();
    Prompts::setPresenter(accepting);
    std::atomic<bool> done{false};
    std::string failure;
    platform::TaskPool::shared().post([connections = app->connections, row = *added, &done, &failure] {
        try {
            connections->ssh(row, Questions::MayAsk, "files");
        } catch (const std::exception& error) {
            failure = error.what();
        }
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return done.load(); }, 60s));
    const auto asked = accepting->titles();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "Unknown host key"), 0) << failure;
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "Host key has CHANGED"), 0);
    EXPECT_NE(std::find(asked.begin(), asked.end(), "Sign in to " + added->name), asked.end());
    EXPECT_NE(failure, "Cancelled.") << "the connect reached the server";
    if (testsupport::sshTestAccount().password) {
        EXPECT_EQ(failure, "") << "signed in with the password typed";
    }
}

} // namespace
} // namespace ostrel::app::test

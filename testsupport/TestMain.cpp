// The main of every test executable: each test runs in its own TempHome, and the process's
// first thread is the main thread of MainQueue.

#include "testsupport/TempHome.h"

#include "OstrelPlatform/MainQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <openssl/crypto.h>
#include <memory>

namespace {

class FreshHomePerTest : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override
    {
        m_home = std::make_unique<ostrel::testsupport::TempHome>();
    }
    void OnTestEnd(const testing::TestInfo&) override { m_home.reset(); }
    std::unique_ptr<ostrel::testsupport::TempHome> m_home;
};

} // namespace

int main(int argc, char** argv)
{
    // SSH connections close on background workers that may still run when main returns;
    // OpenSSL's exit-time cleanup would free its tables under them.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleMock(&argc, argv);
    ostrel::platform::MainQueue::adoptCurrentThread();
    testing::UnitTest::GetInstance()->listeners().Append(new FreshHomePerTest);
    return RUN_ALL_TESTS();
}

// The main of every test executable: each test runs in its own TempHome, and the process's
// first thread is the main thread of MainQueue. A fenced shell's first step starts from the
// running executable, as in the application; with OSTREL_TEST_STEP_STOPS set (the step is
// loaded with this process's own environment) that step stops before it says a word, as one
// held up by a mount that hangs would.

#include "testsupport/TempHome.h"

#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/NamespaceEntry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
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
    if (argc > 1 && std::strcmp(argv[1], ostrel::platform::NamespaceEntry::Flag) == 0
        && std::getenv("OSTREL_TEST_STEP_STOPS"))
        std::raise(SIGSTOP);
    ostrel::platform::NamespaceEntry::runIfAsked(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleMock(&argc, argv);
    ostrel::platform::MainQueue::adoptCurrentThread();
    testing::UnitTest::GetInstance()->listeners().Append(new FreshHomePerTest);
    return RUN_ALL_TESTS();
}

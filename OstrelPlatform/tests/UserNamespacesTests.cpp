#include "OstrelPlatform/NamespaceEntry.h"
#include "OstrelPlatform/Sandbox.h"
#include "OstrelPlatform/UserNamespaces.h"

#include "testsupport/OrdinaryAccount.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Spaces = ostrel::platform::UserNamespaces;
namespace Entry = ostrel::platform::NamespaceEntry;
namespace Account = ostrel::testsupport::OrdinaryAccount;

namespace {

// A child that runs until its end of `hold` closes; `notDumpable` makes it so first.
pid_t waitingChild(int hold[2], bool notDumpable)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(hold[1]);
        if (notDumpable)
            ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        char byte;
        (void)!::read(hold[0], &byte, 1);
        ::_exit(0);
    }
    return child;
}

// The namespace step of this executable, started on `program` with an empty plan; the parent's
// ends are returned.
pid_t stepChild(const std::string& program, int& ready, int& release)
{
    int toParent[2], toChild[2];
    if (::pipe2(toParent, O_CLOEXEC) != 0 || ::pipe2(toChild, O_CLOEXEC) != 0)
        return -1;
    const Entry::Start start(ostrel::platform::Sandbox::encode({}), {}, program, {program, "30"}, environ);
    const pid_t child = ::fork();
    if (child == 0)
        start.exec(toParent[1], toChild[0]);
    ::close(toParent[1]);
    ::close(toChild[0]);
    ready = toParent[0];
    release = toChild[1];
    return child;
}

std::string mapOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/uid_map");
    std::string first, lower, count;
    in >> first >> lower >> count;
    return first + " " + lower + " " + count;
}

} // namespace

// As an ordinary account, whose reads of a process that is not dumpable the kernel refuses: such
// a process of this namespace (every mode of Ostrel, its git helper among them) is still named
// as this namespace's own, and the namespace step's process is named by its own namespace, this
// account mapped to itself there, before the program it starts runs.
TEST(UserNamespaces, ProcessesThatAreNotDumpableAndTheNamespaceStepAreNamed)
{
    const int status = Account::run([] {
        int hold[2];
        if (::pipe(hold) != 0)
            return 10;
        const pid_t closed = waitingChild(hold, true);
        const auto chain = Spaces::chainOf(closed);
        int ready = -1, release = -1;
        const pid_t step = stepChild("/bin/sleep", ready, release);
        const bool entered = Entry::awaitReport(step, ready, std::chrono::seconds(10)).error == 0;
        const auto stepChain = entered ? Spaces::chainOf(step) : std::nullopt;
        const std::string map = mapOf(step);
        ::close(hold[1]);
        ::kill(step, SIGKILL);
        ::waitpid(closed, nullptr, 0);
        ::waitpid(step, nullptr, 0);
        if (!chain)
            return 11;   // the process that is not dumpable was not named
        if (!chain->empty())
            return 12;
        if (!entered)
            return 13;   // the step did not enter its namespace
        if (!stepChain || stepChain->size() != 1 || stepChain->front() == Spaces::own())
            return 14;
        const std::string self = std::to_string(::geteuid());
        if (map != self + " " + self + " 1")
            return 15;
        return 0;
    });
    EXPECT_EQ(status, 0) << "11: not named; 12: named as another namespace's; 13: the step did not enter; "
                            "14: the step's namespace misnamed; 15: the step's map";
}

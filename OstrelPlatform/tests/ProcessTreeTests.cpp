#include "OstrelPlatform/ProcessTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrel::platform;
using namespace std::chrono_literals;

namespace {

struct Tree {
    pid_t child = -1;
    std::vector<pid_t> below;
};

// Whether any process (not only a child) ends within `limit`: its descriptor reads as ready.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit)
{
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return true;
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(limit.count()));
    ::close(fd);
    return ready > 0;
}

// A session leader running `script`, which prints the numbers of the `count` processes it
// starts, one a line, and waits.
Tree startTree(const std::string& script, size_t count)
{
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    Tree tree;
    tree.child = ::fork();
    if (tree.child == 0) {
        ::setsid();
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; size_t(std::count(text.begin(), text.end(), '\n')) < count
                    && (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(n));
    ::close(out[0]);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        tree.below.push_back(std::stoi(line));
    return tree;
}

} // namespace

// What a shell leaves when it ignores its hang-up: processes in sessions and groups of their
// own (as sudo's monitor and command are), processes that ignore SIGTERM, and a background job
// still in the child's session. All end with the child; an unrelated process does not.
TEST(ProcessTree, EndsTheChildAndEverythingItStarted)
{
    // The grandchild in a session of its own starts a child of its own there; `setsid` of a
    // process that leads no group makes the session without forking, so it stays the shell's.
    const std::string script =
        "trap '' HUP TERM\n"
        "setsid sh -c 'trap \"\" HUP TERM; sleep 300 & echo $$; echo $!; exec sleep 300' &\n"
        "sleep 300 & echo $!\n"
        "wait\n";
    Tree tree = startTree(script, 3);
    ASSERT_GT(tree.child, 0);
    ASSERT_EQ(tree.below.size(), 3u);

    // Not this process's child: nothing happens to it.
    ProcessTree::end(tree.below[0]);
    EXPECT_FALSE(endsWithin(tree.below[0], 50ms));
    EXPECT_FALSE(ProcessTree::waitForEnd(tree.child, 50ms));

    ::kill(tree.child, SIGTERM);   // ignored, as a hang-up would be
    ProcessTree::end(tree.child);
    EXPECT_TRUE(ProcessTree::waitForEnd(tree.child, 10s));
    int status = 0;
    ASSERT_EQ(::waitpid(tree.child, &status, 0), tree.child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    for (const pid_t pid : tree.below)
        EXPECT_TRUE(endsWithin(pid, 10s)) << pid;
    // Reaped already: not a child to end or wait for any more.
    EXPECT_TRUE(ProcessTree::waitForEnd(tree.child, 0ms));
    ProcessTree::end(tree.child);
}

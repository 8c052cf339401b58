#include "Ostrel/App/ProcessEntry.h"

#include "OstrelAppCore/Launch/LaunchOptions.h"
#include "OstrelAppCore/Launch/ShowChannel.h"
#include "OstrelPlatform/Product.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cerrno>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace ostrel::app {

using core::InstanceLock;

namespace {

bool has(const std::vector<std::string>& arguments, const char* word)
{
    return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
}

// The holder may be quitting between our try and its release: try a few times before giving up.
std::unique_ptr<InstanceLock> acquireWithRetries(const std::string& path, std::optional<int32_t>& holder)
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (auto lock = InstanceLock::tryAcquire(path))
            return lock;
        holder = InstanceLock::holder(path);
        if (holder)
            return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
}

// A copy that holds the lock may still be starting, its show channel not there yet: it is asked
// again as the channel's folder changes, for a few seconds, while it still holds the lock.
constexpr std::chrono::seconds StartingCopyWait{8};

core::ShowChannel::Answer askRunningCopy(const std::string& lockPath)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + StartingCopyWait;
    const std::string socket = core::ShowChannel::socketPath(ProcessEntry::lockName());
    const int changes = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (changes >= 0)
        ::inotify_add_watch(changes, std::filesystem::path(socket).parent_path().c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB);
    auto answer = core::ShowChannel::post(ProcessEntry::lockName());
    while (answer == core::ShowChannel::Answer::nobody && Clock::now() < deadline && InstanceLock::holder(lockPath)) {
        // A change in the folder, or a moment: a channel may be made between two looks.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd changed{changes, POLLIN, 0};
        ::poll(&changed, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 250)));
        char drained[4096];
        while (changes >= 0 && ::read(changes, drained, sizeof drained) > 0) {
        }
        answer = core::ShowChannel::post(ProcessEntry::lockName());
    }
    if (changes >= 0)
        ::close(changes);
    return answer;
}

std::string noLockText(const std::string& path)
{
    return "Ostrel couldn't take its instance lock (" + path
        + "), so it won't start: two copies must never open one vault. Check that the folder is yours and "
          "writable, then try again.\n";
}

} // namespace

void ProcessEntry::holdStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number, which is this one: the ones below it are open by now.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened > fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

std::string ProcessEntry::usage()
{
    return "Usage: ostrel [OPTION]...\n"
           "A terminal and remote-access workbench: tabs on local shells, SSH servers, serial lines,\n"
           "telnet and raw TCP, with saved clients in an encrypted vault.\n"
           "\n"
           "  --demo           the self-contained demo: made-up clients in a vault that goes\n"
           "                   when it quits\n"
           "  --background     start in the system tray, without the window\n"
           "  --theme THEME    dark, light or system, for this run only\n"
           "  --no-activate    open the window without bringing it to the front\n"
           "  --bench [FILE]   the terminal renderer benchmark; with FILE, write its report\n"
           "                   there and quit\n"
           "  --help           show this help and exit\n"
           "  --version        show the version and exit\n"
           "\n"
           "Modes that other programs start:\n"
           "  --mcp            an MCP server on standard input and output for AI tools\n"
           "                   (Claude Code, Codex): the tools of Ostrel's AI command control\n"
           "  --mcp-host       the MCP server the assistant's command-line programs are given\n"
           "                   (it serves no tools of its own)\n"
           "  --git-credential OPERATION\n"
           "                   git's credential helper, answering from saved git accounts\n"
           "  --phone-prompt   Claude Code's hook: asks the paired phone about a tool use\n"
           "  --phone-test-prompt\n"
           "                   sends a test question to the paired phone and waits for it\n"
           "  --register-guide-host, --unregister-guide-host\n"
           "                   add or remove the browsers' native messaging host of the token\n"
           "                   guide (the browsers start that host themselves)\n"
           "  --crash-report-test\n"
           "                   send a test crash report and say how it went\n";
}

std::optional<std::string> ProcessEntry::unknownArgument(const std::vector<std::string>& arguments)
{
    // Our switches, then the toolkit's own (which take "-" or "--"), then the ones the
    // desktop system adds; a value follows those that take one.
    static const std::set<std::string, std::less<>> plain{"--demo",        "--background", "--no-activate",
                                                          "--signin-screen", "-reverse",   "-nograb",
                                                          "-dograb",       "-sync",        "-widgetcount"};
    static const std::set<std::string, std::less<>> valued{
        "--theme", "-platform", "-platformtheme", "-plugin", "-qwindowgeometry", "-qwindowicon", "-qwindowtitle",
        "-session", "-display", "-geometry", "-title", "-name", "-style", "-stylesheet"};
    // The toolkit would load code from any folder this names into the process that holds the
    // vault; styles and plugins by name come from the folders the toolkit always uses.
    static const std::set<std::string, std::less<>> refused{"-platformpluginpath"};
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string word = arguments[i];
        if (word.rfind("-psn_", 0) == 0)
            continue;
        if (word.rfind("-NS", 0) == 0 || word.rfind("-Apple", 0) == 0) {
            ++i;
            continue;
        }
        if (word == "--bench") {
            if (i + 1 < arguments.size() && arguments[i + 1].rfind("-", 0) != 0)
                ++i;   // the report's file
            continue;
        }
        if (plain.count(word))
            continue;
        // The toolkit takes its options with one dash or two.
        const std::string single = word.rfind("--", 0) == 0 ? word.substr(1) : word;
        if (plain.count(single))
            continue;
        if (refused.count(single))
            return word + " would load code from a folder into Ostrel, which it doesn't take on its command line";
        if (valued.count(word) || valued.count(single)) {
            if (i + 1 >= arguments.size())
                return word + " needs a value";
            ++i;
            continue;
        }
        if (word.rfind("-", 0) == 0)
            return "unknown option '" + word + "'";
        return "unexpected argument '" + word + "'";
    }
    return std::nullopt;
}

std::string ProcessEntry::lockName()
{
    return InstanceLock::name(std::string(product::applicationId));
}

StartDecision ProcessEntry::decide(const std::vector<std::string>& arguments, const ModeConsole& console)
{
    StartDecision decision;
    if (auto status = CommandLineModes::run(arguments, console)) {
        decision.exitStatus = status;
        return decision;
    }
    const std::vector<std::string> rest(arguments.empty() ? arguments.begin() : arguments.begin() + 1, arguments.end());
    if (has(rest, "--help") || has(rest, "-h")) {
        console.write(usage());
        decision.exitStatus = 0;
        return decision;
    }
    if (has(rest, "--version")) {
        console.write(std::string(product::name) + " " + OSTREL_VERSION + "\n");
        decision.exitStatus = 0;
        return decision;
    }
    if (const auto problem = unknownArgument(rest)) {
        console.fail("ostrel: " + *problem + "; see ostrel --help\n");
        decision.exitStatus = 2;
        return decision;
    }
    // The demo keeps everything in its own folder, so it may run beside a real copy.
    if (has(rest, "--demo"))
        return decision;

    const std::string path = InstanceLock::defaultPath(std::string(product::applicationId));
    const bool plain = core::LaunchOptions::isPlainStart(rest);
    decision.background = plain && core::LaunchOptions::background(rest, false);
    std::optional<int32_t> holder;
    decision.lock = acquireWithRetries(path, holder);
    if (decision.lock)
        return decision;
    if (holder && plain) {
        decision.exitStatus = 0;
        if (decision.background)
            return decision;
        const auto answer = askRunningCopy(path);
        // The copy ended while it was asked: this start takes its place.
        if (answer == core::ShowChannel::Answer::nobody && !InstanceLock::holder(path)) {
            if ((decision.lock = acquireWithRetries(path, holder))) {
                decision.exitStatus.reset();
                return decision;
            }
            if (!holder) {
                console.fail(noLockText(path));
                decision.exitStatus = 1;
                return decision;
            }
        }
        if (answer != core::ShowChannel::Answer::shown) {
            // A copy that holds the lock but does not show its window is stuck or still
            // starting: ending silently would leave the person with nothing on the screen.
            // A holder that never wrote its number (it may still be starting) is named by nobody:
            // "kill 0" would end this whole process group.
            const std::string pid = std::to_string(*holder);
            decision.notice = *holder > 0
                ? "Ostrel is already running (process " + pid
                    + "), but it didn't show its window when asked. If it doesn't appear, end that process (kill "
                    + pid + ") and start Ostrel again."
                : std::string("Ostrel is already running, but it didn't show its window when asked. If it doesn't "
                              "appear in a moment, end the other copy of Ostrel and start it again.");
            console.fail(*decision.notice + "\n");
            decision.exitStatus = 1;
        }
        return decision;
    }
    if (holder) {
        console.fail("Another copy of Ostrel is running for this user. Quit it first: a start with these options "
                      "would open the same vault.\n");
        decision.exitStatus = 1;
        return decision;
    }
    console.fail(noLockText(path));
    decision.exitStatus = 1;
    return decision;
}

} // namespace ostrel::app

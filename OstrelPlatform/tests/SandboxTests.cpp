#include "OstrelPlatform/Sandbox.h"
#include "OstrelPlatform/SandboxEntry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrel::platform;

namespace {

namespace fs = std::filesystem;

Sandbox::Surroundings around(std::map<std::string, std::string> environment = {})
{
    Sandbox::Surroundings out;
    out.environment = std::move(environment);
    out.ownFolders = {"/home/ann/.local/share/Ostrel", "/home/ann/.config/Ostrel", "/run/user/7/ostrel-zsh"};
    out.runtimeFolders = {"/run/user/7"};
    out.otherFolders = {"/tmp/.X11-unix", "/home/ann/.local/share/keyrings", "/dev/shm"};
    out.sockets = {"/run/user/7/bus", "/tmp/tmux-7/default", "/home/ann/.local/share/Ostrel/ssh-agent.sock",
                   "/home/ann/.gnupg/S.gpg-agent"};
    return out;
}

std::vector<std::string> emptiedPaths(const Sandbox::Plan& plan)
{
    std::vector<std::string> paths;
    for (const auto& folder : plan.emptied)
        paths.push_back(folder.path);
    return paths;
}

} // namespace

// Folders inside hidden ones are left to them, and so are sockets; an opening survives only
// where a hidden folder would cover it, and is never nulled itself.
TEST(Sandbox, PlansEachRoadOnceAndKeepsTheOpenings)
{
    const std::vector<Sandbox::Opening> openings = {{"/home/ann/.local/share/Ostrel/ssh-agent.sock"},
                                                    {"/run/user/7/ostrel-zsh", true},
                                                    {"/home/ann/elsewhere.sock"}};
    const auto plan = Sandbox::plan(around(), openings);
    auto emptied = emptiedPaths(plan);
    std::sort(emptied.begin(), emptied.end());
    EXPECT_EQ(emptied, (std::vector<std::string>{"/dev/shm", "/home/ann/.config/Ostrel", "/home/ann/.local/share/Ostrel",
                                                 "/home/ann/.local/share/keyrings", "/run/user/7", "/tmp/.X11-unix"}));
    EXPECT_EQ(plan.nulled, (std::vector<std::string>{"/tmp/tmux-7/default", "/home/ann/.gnupg/S.gpg-agent"}));
    EXPECT_EQ(plan.openings, (std::vector<Sandbox::Opening>{openings[0], openings[1]}));
    for (const char* shared : {"/tmp/.X11-unix", "/dev/shm"}) {
        const auto folder = std::find_if(plan.emptied.begin(), plan.emptied.end(), [&](const auto& f) { return f.path == shared; });
        ASSERT_NE(folder, plan.emptied.end());
        EXPECT_EQ(folder->mode, mode_t(01777)) << shared;
    }
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY", "SSH_AUTH_SOCK"})
        EXPECT_NE(std::find(plan.clearedVariables.begin(), plan.clearedVariables.end(), name), plan.clearedVariables.end())
            << name;
}

// What the environment names is hidden as well, whoever owns it; a road over the network is
// refused with a sentence naming it.
TEST(Sandbox, TheEnvironmentsRoadsAreHiddenOrRefused)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::vector<std::string> alsoNulled;
        std::string refusal;   // a piece of it
        std::vector<int> tcpDisplays = {};
    };
    const Case cases[] = {
        {"a local display", {{"DISPLAY", ":0"}}, {}, ""},
        {"a display over ssh -X", {{"DISPLAY", "localhost:10.0"}}, {}, "DISPLAY=localhost:10.0"},
        {"a display that also listens on TCP", {{"DISPLAY", ":1.0"}}, {}, "port 6001", {1}},
        {"a display at a socket of its own", {{"DISPLAY", "/srv/x/launch:0"}}, {"/srv/x/launch"}, ""},
        {"a bus by path, escaped", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/srv/a%20b/bus,guid=1;unix:abstract=/tmp/d"}},
         {"/srv/a b/bus"}, ""},
        {"a bus over TCP", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/srv/bus;tcp:host=127.0.0.1,port=5"}}, {}, "names tcp"},
        {"a bus switched off", {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}}, {}, ""},
        {"Wayland by path", {{"WAYLAND_DISPLAY", "/srv/w/wayland-1"}}, {"/srv/w/wayland-1"}, ""},
        {"Wayland in the runtime folder", {{"WAYLAND_DISPLAY", "wayland-0"}}, {}, ""},
        {"the person's agent", {{"SSH_AUTH_SOCK", "/srv/ssh-x/agent.5"}}, {"/srv/ssh-x/agent.5"}, ""},
        {"an agent in a hidden folder", {{"SSH_AUTH_SOCK", "/run/user/7/keyring/ssh"}}, {}, ""},
    };
    const auto base = Sandbox::plan(around(), {}).nulled;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto surroundings = around(c.environment);
        surroundings.tcpDisplays = c.tcpDisplays;
        if (!c.refusal.empty()) {
            try {
                Sandbox::plan(surroundings, {});
                ADD_FAILURE() << "planned";
            } catch (const Sandbox::Refused& refused) {
                EXPECT_NE(std::string(refused.what()).find(c.refusal), std::string::npos) << refused.what();
                EXPECT_NE(std::string(refused.what()).find("AI tools get no shell on this computer"), std::string::npos);
            }
            continue;
        }
        auto expected = base;
        expected.insert(expected.end(), c.alsoNulled.begin(), c.alsoNulled.end());
        EXPECT_EQ(Sandbox::plan(surroundings, {}).nulled, expected);
    }
}

// The plan reaches the fenced shell's first step as text: every path comes back byte for byte
// (a newline or a space in it among them), and text the step did not get whole is refused
// rather than read as a smaller plan.
TEST(Sandbox, ThePlanReachesTheStepWholeOrNotAtAll)
{
    auto plan = Sandbox::plan(around({{"SSH_AUTH_SOCK", "/srv/a b\nc/agent"}}),
                              {{"/run/user/7/ostrel-zsh", true}, {"/home/ann/.local/share/Ostrel/ssh-agent.sock"}});
    plan.terminals = "/dev/pts";
    for (int i = 0; i < 10000; ++i)
        plan.nulled.push_back("/srv/sockets/" + std::to_string(i));
    const std::string text = Sandbox::encode(plan);
    EXPECT_EQ(Sandbox::decode(text), plan);
    EXPECT_EQ(Sandbox::decode(""), Sandbox::Plan{});

    const std::string folder = Sandbox::encode({{{"/srv/x", 01777}}, {}, {}, {}, {}});
    using namespace std::string_literals;
    const std::pair<const char*, std::string> refused[] = {
        {"cut inside a field", text.substr(0, text.size() - 3)},
        {"cut between an entry's fields", folder.substr(0, folder.find("/srv"))},
        {"an unknown tag", "x\0/srv\0"s},
        {"a mode that is not octal", "e\0" "9\0/srv\0"s},
        {"a mode past the permission bits", "e\0" "17777\0/srv\0"s},
        {"a relative path", "n\0srv/bus\0"s},
        {"an opening neither read-only nor writable", "o\0x\0/srv\0"s},
        {"two terminal folders", "t\0/dev/pts\0t\0/srv\0"s},
    };
    for (const auto& [name, bad] : refused)
        EXPECT_EQ(Sandbox::decode(bad), std::nullopt) << name;
}

namespace {

enum Road : unsigned {
    HiddenFileRead = 1u << 0,
    OpeningRefused = 1u << 1,
    NulledSocketReached = 1u << 2,
    AbstractSocketReached = 1u << 3,
    ParentSignalled = 1u << 4,
    HiddenFolderUnmounted = 1u << 5,
    LoopbackRefused = 1u << 6,
    EmptiedFolderUnwritable = 1u << 7,
    HiddenFileReadThroughTheParent = 1u << 8,   // /proc/<parent>/root leads to the parent's mounts
    HookUnreadable = 1u << 9,
    HookWritable = 1u << 10,
    OtherTerminalOpened = 1u << 11,   // a terminal of the person's: what they type in it, read
    NewTerminalRefused = 1u << 12,
    SharedMemoryRead = 1u << 13,      // a segment of the person's, as an X client's window picture
};

// A Unix socket's address: a path, or an abstract name (a zero byte first, no end).
struct UnixAddress {
    UnixAddress(const std::string& name, bool abstract)
    {
        address.sun_family = AF_UNIX;
        const size_t offset = abstract ? 1 : 0;
        std::memcpy(address.sun_path + offset, name.data(), name.size());
        length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
    sockaddr_un address{};
    socklen_t length = 0;
};

int connectTo(const std::string& name, bool abstract)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const UnixAddress address(name, abstract);
    const int result = ::connect(fd, address.get(), address.length);
    ::close(fd);
    return result;
}

int listenOn(const std::string& name, bool abstract)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const UnixAddress address(name, abstract);
    EXPECT_EQ(::bind(fd, address.get(), address.length), 0) << name;
    EXPECT_EQ(::listen(fd, 8), 0);
    return fd;
}

struct Fixture {
    fs::path root;
    fs::path hidden, writable, nulled, opening, hook;
    // Made before any fork: the child allocates nothing.
    std::string vaultPath, newPath, hiddenPath, nulledPath, openingPath, abstractName, throughParent, hookFile, hookNew;
    std::string otherTerminal;
    int segment = -1;
    int tcpPort = 0;
    std::vector<int> listeners;
    Fixture()
    {
        std::string pattern = (fs::temp_directory_path() / "ostrel-sandbox-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        hidden = root / "hidden";
        writable = root / "writable";
        fs::create_directories(hidden / "deep");
        hook = hidden / "hook";
        fs::create_directories(hook);
        std::ofstream(hook / ".zshenv") << "hook";
        fs::create_directories(writable);
        std::ofstream(hidden / "vault") << "sealed";
        nulled = root / "other.sock";
        opening = hidden / "deep" / "agent.sock";
        abstractName = "ostrel-sandbox-test-" + std::to_string(::getpid());
        vaultPath = (hidden / "vault").string();
        newPath = (writable / "new").string();
        hiddenPath = hidden.string();
        nulledPath = nulled.string();
        openingPath = opening.string();
        throughParent = "/proc/" + std::to_string(::getpid()) + "/root" + vaultPath;
        hookFile = (hook / ".zshenv").string();
        hookNew = (hook / "new").string();
        listeners = {listenOn(nulled.string(), false), listenOn(opening.string(), false), listenOn(abstractName, true)};
        const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(tcp, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(tcp, 8), 0);
        socklen_t length = sizeof address;
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length);
        tcpPort = ntohs(address.sin_port);
        listeners.push_back(tcp);
        const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(terminal, 0);
        EXPECT_EQ(::grantpt(terminal), 0);
        EXPECT_EQ(::unlockpt(terminal), 0);
        otherTerminal = ::ptsname(terminal);
        listeners.push_back(terminal);
        segment = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
        EXPECT_GE(segment, 0);
    }
    ~Fixture()
    {
        for (const int fd : listeners)
            ::close(fd);
        ::shmctl(segment, IPC_RMID, nullptr);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // In a child just forked: system calls only. Which roads are open, as bits.
    unsigned probe() const noexcept
    {
        unsigned roads = 0;
        const int file = ::open(vaultPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (file >= 0) {
            roads |= HiddenFileRead;
            ::close(file);
        }
        const int parents = ::open(throughParent.c_str(), O_RDONLY | O_CLOEXEC);
        if (parents >= 0) {
            roads |= HiddenFileReadThroughTheParent;
            ::close(parents);
        }
        const int hookRead = ::open(hookFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (hookRead < 0)
            roads |= HookUnreadable;
        else
            ::close(hookRead);
        const int hookWrite = ::open(hookNew.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (hookWrite >= 0) {
            roads |= HookWritable;
            ::close(hookWrite);
        }
        if (connectTo(openingPath, false) != 0)
            roads |= OpeningRefused;
        if (connectTo(nulledPath, false) == 0)
            roads |= NulledSocketReached;
        if (connectTo(abstractName, true) == 0)
            roads |= AbstractSocketReached;
        if (::kill(::getppid(), 0) == 0)
            roads |= ParentSignalled;
        if (::umount2(hiddenPath.c_str(), MNT_DETACH) == 0)
            roads |= HiddenFolderUnmounted;
        const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(tcpPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(tcp, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            roads |= LoopbackRefused;
        ::close(tcp);
        const int other = ::open(otherTerminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (other >= 0) {
            roads |= OtherTerminalOpened;
            ::close(other);
        }
        if (void* shared = ::shmat(segment, nullptr, SHM_RDONLY); shared != reinterpret_cast<void*>(-1)) {
            roads |= SharedMemoryRead;
            ::shmdt(shared);
        }
        const int own = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (own < 0)
            roads |= NewTerminalRefused;
        else
            ::close(own);
        const int made = ::open(newPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (made < 0)
            roads |= EmptiedFolderUnwritable;
        else
            ::close(made);
        return roads;
    }

    // The roads a child finds open, entering `entry` first when given.
    unsigned roadsOf(SandboxEntry* entry) const
    {
        int report[2];
        EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            unsigned roads = 0xffffffffu;
            if (!entry || entry->enter() == 0)
                roads = probe();
            [[maybe_unused]] const ssize_t told = ::write(report[1], &roads, sizeof roads);
            ::_exit(0);
        }
        ::close(report[1]);
        unsigned roads = 0xffffffffu;
        EXPECT_EQ(::read(report[0], &roads, sizeof roads), ssize_t(sizeof roads));
        ::close(report[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        return roads;
    }
};

} // namespace

// A child that entered the plan finds the folder empty (the openings in it put back, one of
// them read-only), the nulled socket refused, abstract sockets, signals and the parent's own
// view of the files (/proc/<pid>/root) cut outside its domain, the person's other terminals and
// shared memory out of reach while it still makes terminals of its own, and the mounts its own
// for good; the network still
// answers. A child that did not finds every road open,
// which is what the bits would be without the fence.
TEST(SandboxEntry, AChildInsideReachesOnlyWhatThePlanLeaves)
{
    ASSERT_FALSE(SandboxEntry::kernelRefusal().has_value()) << *SandboxEntry::kernelRefusal();
    const Fixture fixture;
    const unsigned outside = fixture.roadsOf(nullptr);
    const unsigned open = HiddenFileRead | NulledSocketReached | AbstractSocketReached | ParentSignalled
        | HiddenFileReadThroughTheParent | HookWritable | OtherTerminalOpened | SharedMemoryRead;
    EXPECT_EQ(outside & open, open);
    fs::remove(fixture.writable / "new");
    fs::remove(fixture.hook / "new");

    Sandbox::Plan plan;
    plan.emptied = {{fixture.hidden.string(), 0700}, {fixture.writable.string(), 0700}};
    plan.nulled = {fixture.nulled.string()};
    plan.openings = {{fixture.opening.string()}, {fixture.hook.string(), true}};
    const auto here = Sandbox::surroundings();
    plan.terminals = here.terminals;
    ASSERT_EQ(plan.terminals, "/dev/pts");
    // Shared memory by name is hidden with the folders, shared as /tmp is.
    EXPECT_NE(std::find(here.otherFolders.begin(), here.otherFolders.end(), "/dev/shm"), here.otherFolders.end());
    SandboxEntry entry(plan);
    EXPECT_EQ(fixture.roadsOf(&entry), 0u);
    EXPECT_FALSE(fs::exists(fixture.writable / "new")) << "a file made inside showed outside";
    EXPECT_TRUE(fs::exists(fixture.hidden / "vault"));
}

TEST(SandboxEntry, AStepTheSystemRefusesEndsTheEntryAndIsNamed)
{
    const Fixture fixture;
    Sandbox::Plan plan;
    plan.openings = {{fixture.opening.string()}};
    // Not a folder: a tmpfs cannot be put over a socket.
    plan.emptied = {{fixture.nulled.string(), 0700}};
    SandboxEntry entry(plan);
    EXPECT_EQ(fixture.roadsOf(&entry), 0xffffffffu);
    EXPECT_EQ(entry.stepName(1), "emptying " + fixture.nulled.string());
}

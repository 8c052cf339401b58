#include "testsupport/Keyring.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cerrno>
#include <dlfcn.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ostrel::testsupport {

namespace fs = std::filesystem;

namespace {

constexpr int startSeconds = 10;
constexpr const char* keyringPassword = Keyring::password;

// Runs a program with the given environment; the child dies with the thread that started it
// (the test's main thread), so a crashed test leaves no daemons behind. `stdinFd` and `extraFd` (kept open as fd 3) may be -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdinFd,
            int extraFd, const fs::path& logFile)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        if (stdinFd >= 0)
            ::dup2(stdinFd, 0);
        if (extraFd >= 0) {
            if (extraFd == 3)
                ::fcntl(3, F_SETFD, 0);
            else
                ::dup2(extraFd, 3);
        }
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

void stop(pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

std::string readLog(const fs::path& file)
{
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits until the name's ownership is `owned`, watching NameOwnerChanged on a private
// connection of our own (the process's shared one stays untouched).
bool waitForName(const std::string& address, const char* name, bool owned)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                          | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        g_error_free(error);
        return false;
    }
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    struct State {
        const char* name;
        bool owned;
        bool done = false;
    } state{name, owned};
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        name, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
            auto* s = static_cast<State*>(data);
            const gchar* newOwner = nullptr;
            g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
            if ((newOwner != nullptr && *newOwner != '\0') == s->owned)
                s->done = true;
        },
        &state, nullptr);
    // Asked after subscribing, so a change in between is not missed.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) {
        gboolean has = false;
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
        if (static_cast<bool>(has) == owned)
            state.done = true;
    }
    bool timedOut = false;
    GSource* timeout = g_timeout_source_new_seconds(startSeconds);
    g_source_set_callback(
        timeout, [](gpointer flag) { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &timedOut,
        nullptr);
    g_source_attach(timeout, context);
    while (!state.done && !timedOut)
        g_main_context_iteration(context, true);
    g_source_destroy(timeout);
    g_source_unref(timeout);
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_main_context_pop_thread_default(context);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_main_context_unref(context);
    return state.done;
}

std::mutex startLock;
Keyring* theInstance = nullptr;

} // namespace

Keyring::Keyring()
{
    std::string pattern = (fs::temp_directory_path() / "ostrel-secret-service-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("could not make a folder for the test bus");
    m_root = pattern;
    fs::create_directories(m_root / "data");
    fs::create_directories(m_root / "run");
    fs::permissions(m_root / "run", fs::perms::owner_all);
    std::ofstream(m_root / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << m_root.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    int addressPipe[2];
    if (::pipe2(addressPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    m_busPid = spawn({"/usr/bin/dbus-daemon", "--config-file=" + (m_root / "bus.conf").string(), "--nofork",
                      "--print-address=3"},
                     {"PATH=/usr/bin:/bin", "HOME=" + m_root.string()}, -1, addressPipe[1], m_root / "bus.log");
    ::close(addressPipe[1]);
    std::string address;
    pollfd p{addressPipe[0], POLLIN, 0};
    char buffer[512];
    while (address.find('\n') == std::string::npos && ::poll(&p, 1, startSeconds * 1000) > 0) {
        const ssize_t n = ::read(addressPipe[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        address.append(buffer, static_cast<size_t>(n));
    }
    ::close(addressPipe[0]);
    if (address.find('\n') == std::string::npos) {
        stop(m_busPid);
        throw std::runtime_error("the test bus did not start: " + readLog(m_root / "bus.log"));
    }
    m_address = address.substr(0, address.find('\n'));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
}

Keyring::~Keyring()
{
    stop(m_keyringPid);
    stop(m_busPid);
    std::error_code ec;
    fs::remove_all(m_root, ec);
}

Keyring& Keyring::instance()
{
    std::lock_guard lock(startLock);
    // Destroyed at exit, after every test, taking its daemons with it.
    static Keyring service;
    theInstance = &service;
    return service;
}

bool Keyring::started()
{
    std::lock_guard lock(startLock);
    return theInstance != nullptr;
}

Keyring& Keyring::running()
{
    Keyring& s = instance();
    s.startKeyring();
    return s;
}

Keyring& Keyring::withoutKeyring()
{
    Keyring& s = instance();
    s.stopKeyring();
    return s;
}

void Keyring::startKeyring(Login login)
{
    if (m_keyringPid > 0)
        return;
    std::vector<std::string> argv = {"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (login == Login::unlocked)
        argv.push_back("--unlock");
    if (login == Login::missing) {
        std::error_code ec;
        fs::remove_all(m_root / "data" / "keyrings", ec);
    }
    // The daemon keeps its keyrings under its own XDG folders, never the test's home.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + m_root.string(),
                                    "XDG_DATA_HOME=" + (m_root / "data").string(),
                                    "XDG_CONFIG_HOME=" + (m_root / "config").string(),
                                    "XDG_CACHE_HOME=" + (m_root / "cache").string(),
                                    "XDG_RUNTIME_DIR=" + (m_root / "run").string(),
                                    "DBUS_SESSION_BUS_ADDRESS=" + m_address};
    if (login != Login::unlocked)
        env.push_back("GNOME_KEYRING_TEST_PROMPTER=" + ScriptedPrompter::running().busName());
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    m_keyringPid = spawn(argv, env, input[0], -1, m_root / "keyring.log");
    ::close(input[0]);
    const ssize_t written = login == Login::unlocked
        ? ::write(input[1], keyringPassword, std::strlen(keyringPassword))
        : 0;
    ::close(input[1]);
    if (written < 0 || !waitForName(m_address, "org.freedesktop.secrets", true)) {
        stop(m_keyringPid);
        throw std::runtime_error("gnome-keyring-daemon did not start: " + readLog(m_root / "keyring.log"));
    }
}

void Keyring::restartKeyring(Login login)
{
    stopKeyring();
    startKeyring(login);
}

void Keyring::stopKeyring()
{
    if (m_keyringPid <= 0)
        return;
    stop(m_keyringPid);
    if (!waitForName(m_address, "org.freedesktop.secrets", false))
        throw std::runtime_error("gnome-keyring-daemon did not leave the bus");
}

void Keyring::lockKeyring()
{
    GError* error = nullptr;
    SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error);
    SecretCollection* collection = service ? secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                              SECRET_COLLECTION_NONE, nullptr, &error)
                                           : nullptr;
    if (collection) {
        GList* objects = g_list_append(nullptr, collection);
        secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
        g_list_free(objects);
        g_object_unref(collection);
    }
    if (service)
        g_object_unref(service);
    if (error) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("could not lock the test keyring: " + message);
    }
}

namespace {

// GCR's test prompter, looked up at run time: GCR ships no development files for it.
struct PrompterCalls {
    const char* (*start)() = nullptr;
    void (*expectPasswordOk)(const char*, const char*, ...) = nullptr;
    void (*expectPasswordCancel)() = nullptr;
    int (*isExpecting)() = nullptr;
};

const PrompterCalls& prompterCalls()
{
    static const PrompterCalls calls = [] {
        void* library = ::dlopen("libgcr-base-3.so.1", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            throw std::runtime_error(std::string("GCR's library is not there: ") + ::dlerror());
        PrompterCalls c;
        c.start = reinterpret_cast<decltype(c.start)>(::dlsym(library, "gcr_mock_prompter_start"));
        c.expectPasswordOk = reinterpret_cast<decltype(c.expectPasswordOk)>(
            ::dlsym(library, "gcr_mock_prompter_expect_password_ok"));
        c.expectPasswordCancel = reinterpret_cast<decltype(c.expectPasswordCancel)>(
            ::dlsym(library, "gcr_mock_prompter_expect_password_cancel"));
        c.isExpecting = reinterpret_cast<decltype(c.isExpecting)>(::dlsym(library, "gcr_mock_prompter_is_expecting"));
        if (!c.start || !c.expectPasswordOk || !c.expectPasswordCancel || !c.isExpecting)
            throw std::runtime_error("GCR's library has no test prompter");
        return c;
    }();
    return calls;
}

} // namespace

ScriptedPrompter::ScriptedPrompter()
{
    Keyring::instance();   // the test bus first: the prompter joins the session bus
    const char* name = prompterCalls().start();
    if (name == nullptr)
        throw std::runtime_error("the scripted prompter did not start");
    m_name = name;
}

ScriptedPrompter& ScriptedPrompter::running()
{
    static ScriptedPrompter prompter;
    return prompter;
}

void ScriptedPrompter::answerPassword(const std::string& password)
{
    prompterCalls().expectPasswordOk(password.c_str(), nullptr);
}

void ScriptedPrompter::answerCancel()
{
    prompterCalls().expectPasswordCancel();
}

bool ScriptedPrompter::expecting() const
{
    return prompterCalls().isExpecting() != 0;
}

namespace {

constexpr const char* SecretsInterface = R"(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/><arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/><arg name="result" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg name="name" type="s" direction="in"/><arg name="collection" type="o" direction="out"/>
    </method>
  </interface>
</node>)";

} // namespace

// Its own connection and main loop on a thread of its own, so it answers whatever the test's
// thread is blocked in.
struct StubbornKeyring::Impl {
    Answer answer;
    std::atomic<size_t> calls{0};
    std::atomic<size_t> heldCount{0};
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, false);
    GDBusConnection* bus = nullptr;
    std::thread thread;
    std::vector<GDBusMethodInvocation*> held;   // the calls held, on its thread only

    static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        ++self->calls;
        if (self->answer == Answer::Prompting && g_strcmp0(method, "OpenSession") == 0) {
            // Only the plain transfer: libsecret asks for an encrypted one first and falls back.
            const gchar* algorithm = nullptr;
            g_variant_get_child(parameters, 0, "&s", &algorithm);
            if (g_strcmp0(algorithm, "plain") == 0)
                g_dbus_method_invocation_return_value(
                    invocation, g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1"));
            else
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                           "Only plain sessions.");
            return;
        }
        if (self->answer == Answer::Never || self->answer == Answer::Prompting) {
            self->held.push_back(invocation);   // answered, and so released, at the end
            ++self->heldCount;
        } else if (self->answer == Answer::Refused) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                       "The keyring refused the request.");
        } else {
            g_dbus_method_invocation_return_error(invocation, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached");
        }
    }

    void serve(const std::string& address, std::promise<std::string> started)
    {
        g_main_context_push_thread_default(context);
        std::string problem;
        GError* error = nullptr;
        bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                              | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(SecretsInterface, &error) : nullptr;
        static const GDBusInterfaceVTable vtable = {&Impl::call, nullptr, nullptr, {}};
        if (node && g_dbus_connection_register_object(bus, "/org/freedesktop/secrets", node->interfaces[0], &vtable,
                                                      this, nullptr, &error) > 0) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            guint32 result = 0;
            if (reply) {
                g_variant_get(reply, "(u)", &result);
                g_variant_unref(reply);
            }
            if (!error && result != 1)
                problem = "another keyring owns the name";
        }
        if (error) {
            problem = error->message;
            g_error_free(error);
        }
        if (node)
            g_dbus_node_info_unref(node);
        started.set_value(problem);
        if (problem.empty())
            g_main_loop_run(loop);
        for (GDBusMethodInvocation* invocation : held)
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NoReply",
                                                       "The keyring went away.");
        held.clear();
        heldCount = 0;
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context);
    }
};

StubbornKeyring::StubbornKeyring(Answer answer) : m_impl(std::make_unique<Impl>())
{
    m_impl->answer = answer;
    const std::string address = Keyring::withoutKeyring().busAddress();
    std::promise<std::string> started;
    auto problem = started.get_future();
    m_impl->thread = std::thread([impl = m_impl.get(), address, started = std::move(started)]() mutable {
        impl->serve(address, std::move(started));
    });
    const std::string failed = problem.get();
    if (!failed.empty()) {
        m_impl->thread.join();
        throw std::runtime_error("the stand-in keyring did not start: " + failed);
    }
}

StubbornKeyring::~StubbornKeyring()
{
    g_main_context_invoke(m_impl->context, [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }, m_impl->loop);
    m_impl->thread.join();
    g_main_loop_unref(m_impl->loop);
    g_main_context_unref(m_impl->context);
    // Closing its connection gives the name up; wait until the bus says so.
    waitForName(Keyring::withoutKeyring().busAddress(), "org.freedesktop.secrets", false);
}

size_t StubbornKeyring::calls() const
{
    return m_impl->calls.load();
}

size_t StubbornKeyring::held() const
{
    return m_impl->heldCount.load();
}

} // namespace ostrel::testsupport

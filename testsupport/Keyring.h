#pragma once
// A real Secret Service for tests: a private D-Bus session bus with GNOME Keyring on it, its
// login keyring created and unlocked with a known password. GLib keeps the first session bus
// a process connects to until the process ends, so there is one per test process, started on
// first use; DBUS_SESSION_BUS_ADDRESS points at it from then on. The bus is configured
// without service activation, so once the keyring is stopped nothing answers on the name,
// which is how a desktop without a keyring looks.

#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>

namespace ostrel::testsupport {

class ScriptedPrompter;

class Keyring {
public:
    // Starts the bus, and the keyring unless it is already running. Throws when either
    // cannot be started within a few seconds.
    static Keyring& running();
    // The bus without a keyring on it.
    static Keyring& withoutKeyring();
    // Whether this process has started its bus (and so chosen its session bus for good).
    static bool started();

    // How the daemon finds the login keyring: unlocked with the password at its start (as
    // after a login that unlocked it), still locked (a login that did not), or not there at
    // all (the first time the keyring is used). A locked or missing one is opened or made
    // through the ScriptedPrompter, the daemon's only prompter.
    enum class Login { unlocked, locked, missing };
    static constexpr const char* password = "test-keyring-password";

    void startKeyring(Login login = Login::unlocked);
    void stopKeyring();
    // Stops the daemon, if it runs, and starts it again as `login` says.
    void restartKeyring(Login login);
    // Locks the login keyring; nobody can unlock it on this bus (it has no prompter) until
    // the daemon is restarted, which unlocks it with the password again.
    void lockKeyring();
    bool keyringRunning() const { return m_keyringPid > 0; }

    const std::string& busAddress() const { return m_address; }
    // The keyring daemon's own files (its XDG data folder).
    std::filesystem::path keyringData() const { return m_root / "data"; }

    ~Keyring();
    Keyring(const Keyring&) = delete;
    Keyring& operator=(const Keyring&) = delete;

private:
    friend class ScriptedPrompter;
    Keyring();
    static Keyring& instance();

    std::filesystem::path m_root;
    std::string m_address;
    pid_t m_busPid = -1;
    pid_t m_keyringPid = -1;
};

// The keyring's questions answered by a script: GNOME Keyring's own test prompter (a part of
// its GCR library) on this process's test bus, in its own thread. Each question takes the next
// answer; a question without one is cancelled (with a warning from the prompter).
class ScriptedPrompter {
public:
    // Starts it once per process, on the test bus (started first).
    static ScriptedPrompter& running();
    void answerPassword(const std::string& password);
    void answerCancel();
    // Whether answers are left over.
    bool expecting() const;
    const std::string& busName() const { return m_name; }

private:
    ScriptedPrompter();
    std::string m_name;
};

// A keyring that will not give its items, in GNOME Keyring's place on this process's test bus
// (it stops that one first): every call refused, as when the person cancels the keyring's
// question, timed out, which is what a caller sees of a keyring too slow to answer, or never
// answered at all, as by a stuck daemon (the calls are answered only as it goes); or, Prompting,
// a session opened at once and every later call held, as while its own unlock prompt waits
// for the person. libsecret talks to it as to any Secret Service.
class StubbornKeyring {
public:
    enum class Answer { Refused, TooLate, Never, Prompting };
    explicit StubbornKeyring(Answer answer);
    ~StubbornKeyring();   // leaves the bus; Keyring::running() brings GNOME Keyring back
    StubbornKeyring(const StubbornKeyring&) = delete;
    StubbornKeyring& operator=(const StubbornKeyring&) = delete;

    size_t calls() const;
    // The calls it holds unanswered now.
    size_t held() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace ostrel::testsupport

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

class Keyring {
public:
    // Starts the bus, and the keyring unless it is already running. Throws when either
    // cannot be started within a few seconds.
    static Keyring& running();
    // The bus without a keyring on it.
    static Keyring& withoutKeyring();
    // Whether this process has started its bus (and so chosen its session bus for good).
    static bool started();

    void startKeyring();
    void stopKeyring();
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
    Keyring();
    static Keyring& instance();

    std::filesystem::path m_root;
    std::string m_address;
    pid_t m_busPid = -1;
    pid_t m_keyringPid = -1;
};

// A keyring that will not give its items, in GNOME Keyring's place on this process's test bus
// (it stops that one first): every call refused, as when the person cancels the keyring's
// question, or timed out, which is what a caller sees of a keyring too slow to answer.
// libsecret talks to it as to any Secret Service.
class StubbornKeyring {
public:
    enum class Answer { Refused, TooLate };
    explicit StubbornKeyring(Answer answer);
    ~StubbornKeyring();   // leaves the bus; Keyring::running() brings GNOME Keyring back
    StubbornKeyring(const StubbornKeyring&) = delete;
    StubbornKeyring& operator=(const StubbornKeyring&) = delete;

    size_t calls() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace ostrel::testsupport

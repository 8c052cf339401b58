#pragma once
// A private D-Bus session bus for one test, as dbus-run-session would give: a dbus-daemon
// started with the system's session configuration, its address read back from the daemon
// itself, and the daemon ended when the fixture goes. Tests connect to address() explicitly,
// so they never touch the person's own session bus.

#include <string>
#include <sys/types.h>

namespace ostrel::testsupport {

class DbusSession {
public:
    DbusSession();    // throws std::runtime_error when no daemon starts
    ~DbusSession();
    DbusSession(const DbusSession&) = delete;
    DbusSession& operator=(const DbusSession&) = delete;

    const std::string& address() const { return m_address; }

private:
    pid_t m_pid = -1;
    std::string m_address;
};

} // namespace ostrel::testsupport

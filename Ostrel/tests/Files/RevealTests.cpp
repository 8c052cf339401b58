// Showing a file in the file manager is a D-Bus call that whoever owns the file manager's name
// answers, when and if it likes. The window never waits for the answer (the call used to block
// the main thread for up to 3 s); a refusal opens the file's folder instead, a success nothing.

#include "QtApp.h"

#include "Ostrel/Files/FilesService.h"

#include "testsupport/DbusSession.h"
#include "testsupport/TempHome.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

using namespace ostrel;
using namespace std::chrono_literals;

namespace {

// Owns org.freedesktop.FileManager1 on its own thread and holds every call until told.
class HeldFileManager {
public:
    explicit HeldFileManager(const std::string& address)
        : m_bus(QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("held-file-manager")))
    {
        m_thread.start();
        m_object = new Object(*this);
        m_object->moveToThread(&m_thread);
        EXPECT_TRUE(m_bus.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), m_object));
        EXPECT_TRUE(m_bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    }
    ~HeldFileManager()
    {
        m_bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
        m_bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
        m_thread.quit();
        m_thread.wait();
        delete m_object;
        QDBusConnection::disconnectFromBus(QStringLiteral("held-file-manager"));
    }
    size_t calls()
    {
        std::lock_guard lock(m_mutex);
        return m_held.size();
    }
    // Answers the held call `index`: shown, or refused.
    void answer(size_t index, bool shown)
    {
        std::lock_guard lock(m_mutex);
        const QDBusMessage& call = m_held.at(index);
        m_bus.send(shown ? call.createReply()
                         : call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"), QStringLiteral("no")));
    }

private:
    class Object : public QDBusVirtualObject {
    public:
        explicit Object(HeldFileManager& owner) : m_owner(owner) {}
        QString introspect(const QString&) const override { return {}; }
        bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
        {
            if (message.member() != QLatin1String("ShowItems"))
                return false;
            message.setDelayedReply(true);
            std::lock_guard lock(m_owner.m_mutex);
            m_owner.m_held.push_back(message);
            return true;
        }

    private:
        HeldFileManager& m_owner;
    };

    QDBusConnection m_bus;
    QThread m_thread;
    Object* m_object = nullptr;
    std::mutex m_mutex;   // guards m_held
    std::vector<QDBusMessage> m_held;
};

} // namespace

TEST(RevealInFileManager, TheWindowNeverWaitsForTheFileManagersAnswer)
{
    app::test::qtApp();
    testsupport::DbusSession session;
    // Read by the toolkit when this process first asks for the session bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session.address().c_str(), 1);
    HeldFileManager manager(session.address());
    testsupport::TempDir desktop("ostrel-desktop");
    std::filesystem::create_directories(desktop / "bin");
    std::ofstream(desktop / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (desktop / "opened").string() << "'\n";
    std::filesystem::permissions(desktop / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", ((desktop / "bin").string() + ":" + path).c_str(), 1);

    app::revealInFileManager((desktop / "shown" / "a.txt").string());
    app::revealInFileManager((desktop / "refused" / "b.txt").string());
    // Both calls are out before either is answered: the first did not hold the second.
    ASSERT_TRUE(app::test::waitFor([&] { return manager.calls() == 2; }, 10s));
    manager.answer(0, true);
    manager.answer(1, false);
    const bool opened = app::test::waitFor([&] { return std::filesystem::exists(desktop / "opened"); }, 10s);
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(opened) << "a refusal opened no folder";
    std::ifstream in(desktop / "opened");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "file://" + (desktop / "refused").string() + "\n") << "only the refused file's folder opens";
}

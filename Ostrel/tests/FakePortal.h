#pragma once
// A small stand-in for the desktop portal on a private bus: it owns the portal's name, answers
// Settings.Read for the appearance's colour scheme with the value the test sets, and emits
// SettingChanged on demand. It serves on its own thread, so the client's blocking read on the
// main thread gets its answer.

#include <QDBusConnection>
#include <QString>

#include <atomic>
#include <memory>
#include <string>

class QThread;

namespace ostrel::app::test {

class FakePortal {
public:
    explicit FakePortal(const std::string& busAddress);
    ~FakePortal();

    void setScheme(uint32_t scheme) { m_scheme->store(scheme); }
    // Emits SettingChanged(group, key, value) as the portal does.
    void announce(const QString& group, const QString& key, uint32_t value);
    int reads() const { return m_reads->load(); }

private:
    class Object;
    QString m_name;
    std::unique_ptr<QDBusConnection> m_bus;
    std::unique_ptr<QThread> m_thread;
    Object* m_object = nullptr;
    std::shared_ptr<std::atomic<uint32_t>> m_scheme = std::make_shared<std::atomic<uint32_t>>(0);
    std::shared_ptr<std::atomic<int>> m_reads = std::make_shared<std::atomic<int>>(0);
};

} // namespace ostrel::app::test

#include "FakePortal.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>

#include <stdexcept>

namespace ostrel::app::test {

class FakePortal::Object : public QDBusVirtualObject {
public:
    Object(std::shared_ptr<std::atomic<uint32_t>> scheme, std::shared_ptr<std::atomic<int>> reads)
        : m_scheme(std::move(scheme)), m_reads(std::move(reads)) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() != QLatin1String("org.freedesktop.portal.Settings") ||
            message.member() != QLatin1String("Read"))
            return false;
        ++*m_reads;
        const auto args = message.arguments();
        if (args.size() != 2 || args[0].toString() != QLatin1String("org.freedesktop.appearance") ||
            args[1].toString() != QLatin1String("color-scheme")) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                     QStringLiteral("Requested setting not found")));
            return true;
        }
        // As the portal answers Read: the value's variant inside the reply's variant.
        const QDBusVariant inner(QVariant::fromValue(m_scheme->load()));
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(inner)))));
        return true;
    }

private:
    std::shared_ptr<std::atomic<uint32_t>> m_scheme;
    std::shared_ptr<std::atomic<int>> m_reads;
};

FakePortal::FakePortal(const std::string& busAddress)
    : m_name(QStringLiteral("fake-portal-%1").arg(reinterpret_cast<quintptr>(this)))
{
    m_bus = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QString::fromStdString(busAddress), m_name));
    if (!m_bus->isConnected())
        throw std::runtime_error("the fake portal could not reach the bus");
    m_thread = std::make_unique<QThread>();
    m_thread->start();
    m_object = new Object(m_scheme, m_reads);
    m_object->moveToThread(m_thread.get());
    if (!m_bus->registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), m_object) ||
        !m_bus->registerService(QStringLiteral("org.freedesktop.portal.Desktop")))
        throw std::runtime_error("the fake portal could not take the portal's name");
}

FakePortal::~FakePortal()
{
    m_bus->unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
    m_bus->unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    m_thread->quit();
    m_thread->wait();
    delete m_object;
    m_bus.reset();
    QDBusConnection::disconnectFromBus(m_name);
}

void FakePortal::announce(const QString& group, const QString& key, uint32_t value)
{
    auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                             QStringLiteral("org.freedesktop.portal.Settings"),
                                             QStringLiteral("SettingChanged"));
    signal << group << key << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
    m_bus->send(signal);
}

} // namespace ostrel::app::test

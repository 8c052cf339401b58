#include "Ostrel/UI/DesktopPortal.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusReply>

namespace ostrel::app {

DesktopPortal::DesktopPortal(QDBusConnection bus, std::chrono::milliseconds limit)
    : m_bus(std::move(bus)), m_limit(limit)
{
}

std::optional<DesktopScheme> DesktopPortal::schemeFrom(const QVariant& value)
{
    QVariant inner = value;
    // Read answers a variant holding the value's own variant; some portals unwrap once more.
    for (int depth = 0; depth < 4 && inner.canConvert<QDBusVariant>() &&
                        inner.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth)
        inner = qvariant_cast<QDBusVariant>(inner).variant();
    bool ok = false;
    const qlonglong number = inner.toLongLong(&ok);
    const auto type = inner.metaType().id();
    const bool integral = type == QMetaType::UInt || type == QMetaType::Int ||
                          type == QMetaType::UChar || type == QMetaType::UShort ||
                          type == QMetaType::Short || type == QMetaType::LongLong ||
                          type == QMetaType::ULongLong;
    if (!ok || !integral)
        return std::nullopt;
    return desktopSchemeFromPortal(number);
}

std::optional<DesktopScheme> DesktopPortal::read()
{
    if (!m_bus.isConnected())
        return std::nullopt;
    auto call = QDBusMessage::createMethodCall(QString::fromLatin1(Service), QString::fromLatin1(Path),
                                               QString::fromLatin1(Interface), QStringLiteral("Read"));
    call << QString::fromLatin1(Namespace) << QString::fromLatin1(Key);
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, static_cast<int>(m_limit.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    return schemeFrom(reply.arguments().constFirst());
}

void DesktopPortal::watch(std::function<void(std::optional<DesktopScheme>)> changed)
{
    m_changed = std::move(changed);
    m_bus.connect(QString::fromLatin1(Service), QString::fromLatin1(Path), QString::fromLatin1(Interface),
                  QStringLiteral("SettingChanged"), this,
                  SLOT(settingChanged(QString, QString, QDBusVariant)));
}

void DesktopPortal::settingChanged(const QString& group, const QString& key, const QDBusVariant& value)
{
    if (group != QLatin1String(Namespace) || key != QLatin1String(Key) || !m_changed)
        return;
    m_changed(schemeFrom(QVariant::fromValue(value)));
}

} // namespace ostrel::app

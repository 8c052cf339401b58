#pragma once
// The desktop's light or dark preference from the XDG desktop portal's settings interface
// (org.freedesktop.portal.Settings, namespace org.freedesktop.appearance, key color-scheme),
// read once per ask and followed through its SettingChanged signal. Qt 6.4 has no colour-scheme
// API of its own. Main thread.

#include "Ostrel/UI/Theme.h"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>

#include <chrono>

namespace ostrel::app {

class DesktopPortal : public QObject, public DesktopAppearance {
    Q_OBJECT
public:
    static constexpr const char* Service = "org.freedesktop.portal.Desktop";
    static constexpr const char* Path = "/org/freedesktop/portal/desktop";
    static constexpr const char* Interface = "org.freedesktop.portal.Settings";
    static constexpr const char* Namespace = "org.freedesktop.appearance";
    static constexpr const char* Key = "color-scheme";

    // The session bus by default. A desktop without a portal must not hold up the start, hence
    // the short limit on the blocking read.
    explicit DesktopPortal(QDBusConnection bus = QDBusConnection::sessionBus(),
                           std::chrono::milliseconds limit = std::chrono::milliseconds(700));

    std::optional<DesktopScheme> read() override;
    void watch(std::function<void(std::optional<DesktopScheme>)> changed) override;

    // The scheme in a value of the portal: a number, possibly wrapped in variants.
    static std::optional<DesktopScheme> schemeFrom(const QVariant& value);

private slots:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    QDBusConnection m_bus;
    std::chrono::milliseconds m_limit;
    std::function<void(std::optional<DesktopScheme>)> m_changed;
};

} // namespace ostrel::app

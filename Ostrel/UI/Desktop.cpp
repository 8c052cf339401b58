#include "Ostrel/UI/Desktop.h"

#include "Ostrel/UI/ViewText.h"
#include "OstrelData/SupabaseConfig.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QTimer>
#include <QUrl>
#include <QWidget>

namespace ostrel::app {

void Desktop::openAddress(const std::string& address)
{
    const QUrl url(views::q(address), QUrl::StrictMode);
    if (url.isValid() && data::SupabaseConfig::isAllowedAddress(address))
        QDesktopServices::openUrl(url);
}

void Desktop::openLocalPage(const std::string& fileAddress)
{
    if (fileAddress.starts_with("file:///"))
        QProcess::startDetached(QStringLiteral("xdg-open"), {views::q(fileAddress)});
}

void Desktop::copySecret(const std::string& text, std::chrono::milliseconds clearAfter)
{
    auto* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return;
    const QString value = views::q(text);
    auto* data = new QMimeData;
    data->setText(value);
    // Clipboard managers of KDE and others keep no history of data marked so.
    data->setData("x-kde-passwordManagerHint", QByteArray("secret"));
    clipboard->setMimeData(data);
    QTimer::singleShot(static_cast<int>(clearAfter.count()), qApp, [value] {
        auto* later = QGuiApplication::clipboard();
        if (later && later->text() == value)
            later->clear();
    });
}

void Desktop::requestAttention()
{
    // A duration of 0 keeps the mark until the window is active again.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->isWindow())
            QApplication::alert(window, 0);
}

} // namespace ostrel::app

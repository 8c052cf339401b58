#include "Ostrel/HostTransfer/HostTransferMenus.h"

#include "Ostrel/HostTransfer/CameraScanView.h"
#include "Ostrel/HostTransfer/HostTransferUI.h"
#include "Ostrel/HostTransfer/QrDialog.h"
#include "Ostrel/UI/ViewText.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QImageReader>
#include <QMenu>
#include <QMimeData>

namespace ostrel::app {

namespace {

QMenu* build(const std::vector<HostTransferUI::MenuEntry>& entries, QWidget* parent)
{
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("moveHosts"));
    for (const auto& entry : entries) {
        if (entry.title.empty()) {
            menu->addSeparator();
            continue;
        }
        QObject::connect(menu->addAction(views::q(entry.title)), &QAction::triggered, menu, [run = entry.run] { run(); });
    }
    return menu;
}

std::optional<transfer::HostQrBitmap> fromImage(QImage image)
{
    if (image.isNull())
        return std::nullopt;
    image = image.convertToFormat(QImage::Format_RGB32);
    transfer::HostQrBitmap picture{image.width(), image.height(), {}};
    picture.bgra.resize(size_t(image.width()) * size_t(image.height()) * 4);
    for (int y = 0; y < image.height(); ++y)
        std::copy_n(image.constScanLine(y), size_t(image.width()) * 4, &picture.bgra[size_t(y) * size_t(image.width()) * 4]);
    return picture;
}

} // namespace

QMenu* HostTransferMenus::moveHostsMenu(AppState& app, QWidget* parent)
{
    return build(HostTransferUI::moveHostsMenu(app), parent);
}

QMenu* HostTransferMenus::transferPageMenu(AppState& app, QWidget* parent)
{
    return build(HostTransferUI::transferPageMenu(app), parent);
}

void HostTransferMenus::popUpMoveHosts(AppState& app)
{
    QMenu* menu = moveHostsMenu(app, QApplication::activeWindow());
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(QCursor::pos());
}

void HostTransferMenus::installPictureReaders()
{
    // The first frame of the file, whatever picture format Qt reads.
    transfer::HostQr::setPictureLoader([](const std::string& path) {
        QImageReader reader(views::q(path));
        return fromImage(reader.read());
    });
    HostTransferUI::setClipboardPicture([]() -> std::optional<transfer::HostQrBitmap> {
        const QMimeData* data = QApplication::clipboard()->mimeData();
        if (!data || !data->hasImage())
            return std::nullopt;
        return fromImage(qvariant_cast<QImage>(data->imageData()));
    });
    CameraSources::install();
}

} // namespace ostrel::app

#include "Ostrel/HostTransfer/HostTransferMenus.h"

#include "Ostrel/HostTransfer/CameraScanView.h"
#include "Ostrel/HostTransfer/HostTransferUI.h"
#include "Ostrel/HostTransfer/QrDialog.h"
#include "Ostrel/UI/ViewText.h"

#include "OstrelPlatform/Files.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QCursor>
#include <QImageReader>
#include <QMenu>
#include <QMimeData>

#include <algorithm>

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
    if (int64_t(image.width()) * image.height() > transfer::HostQr::MaxPicturePixels)
        throw transfer::HostQr::PictureTooLarge(image.width(), image.height());
    image = image.convertToFormat(QImage::Format_RGB32);
    transfer::HostQrBitmap picture{image.width(), image.height(), {}};
    picture.bgra.resize(size_t(image.width()) * size_t(image.height()) * 4);
    for (int y = 0; y < image.height(); ++y)
        std::copy_n(image.constScanLine(y), size_t(image.width()) * 4, &picture.bgra[size_t(y) * size_t(image.width()) * 4]);
    return picture;
}

// What a picture file may weigh; a host-list code is a few kilobytes of PNG, a photo of one
// a few megabytes.
constexpr size_t MaxPictureFileBytes = size_t(64) << 20;

// The largest of a half, a quarter and an eighth of each side whose pixels are within HostQr's
// bound, the only sizes Qt's JPEG reader shrinks a picture to as it decodes it; none past an
// eighth. Sides that do not divide lose their last columns and rows of a block.
std::optional<int> jpegDivisor(QSize size)
{
    for (const int divisor : {2, 4, 8})
        if (int64_t(size.width() / divisor) * (size.height() / divisor) <= transfer::HostQr::MaxPicturePixels)
            return divisor;
    return std::nullopt;
}

// Whether a JPEG's frame comes in one scan that holds all of its components, read from its markers
// up to that scan. Only such a file is decoded row by row as it is shrunk: a progressive frame, or
// one whose components come in scans of their own, is gathered whole at its full size first, two
// bytes a sample however small it is decoded, so a file of a few hundred bytes claiming 12000 x
// 12000 took 430 MB. Anything the markers leave in doubt counts as not.
bool jpegInOneScan(const QByteArray& bytes)
{
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData());
    const qsizetype size = bytes.size();
    if (size < 4 || p[0] != 0xFF || p[1] != 0xD8)
        return false;
    int components = 0;
    for (qsizetype at = 2; at + 4 <= size;) {
        if (p[at] != 0xFF)
            return false;
        const uchar marker = p[at + 1];
        if (marker == 0xFF) {   // a fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9))
            return false;
        const int length = (p[at + 2] << 8) | p[at + 3];
        if (length < 2 || at + 2 + length > size)
            return false;
        const uchar* segment = p + at + 4;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // Baseline, extended and extended with arithmetic coding are the sequential frames.
            if ((marker != 0xC0 && marker != 0xC1 && marker != 0xC9) || components > 0 || length < 8)
                return false;
            components = segment[5];
        } else if (marker == 0xDA) {
            return components > 0 && length >= 3 && segment[0] == components;
        }
        at += 2 + length;
    }
    return false;
}

// The first frame of an encoded picture, within HostQr's bound on its pixels, read from the
// size its header gives before anything is decoded: a photo larger than that is decoded shrunk
// (a JPEG in one scan, whose reader shrinks it as it decodes), anything else is refused. A picture whose header
// gives no size is held to the memory a picture within the bound may take. Any thread.
std::optional<transfer::HostQrBitmap> decodeBounded(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return std::nullopt;
    QImageReader reader(&buffer);
    // Eight bytes a pixel: the widest format a reader decodes into.
    reader.setAllocationLimit(int((transfer::HostQr::MaxPicturePixels * 8) >> 20));
    const QSize size = reader.size();
    const int64_t pixels = size.isValid() ? int64_t(size.width()) * size.height() : 0;
    if (pixels > transfer::HostQr::MaxPicturePixels) {
        // Only a JPEG in one scan is decoded at a smaller size as it is read (other readers that
        // take a scaled size decode the whole picture first), and only at a half, a quarter or an
        // eighth: asked for any other size it decodes at the next of those above it and scales
        // after. The clip to whole blocks makes the reader take exactly that one and scale nothing
        // after.
        const auto divisor = reader.format() == "jpeg" && reader.supportsOption(QImageIOHandler::ScaledSize)
                && reader.supportsOption(QImageIOHandler::ClipRect) && jpegInOneScan(bytes)
            ? jpegDivisor(size)
            : std::nullopt;
        if (!divisor)
            throw transfer::HostQr::PictureTooLarge(size.width(), size.height());
        const QSize shrunk(size.width() / *divisor, size.height() / *divisor);
        reader.setClipRect(QRect(QPoint(0, 0), shrunk * *divisor));
        reader.setScaledSize(shrunk);
    }
    return fromImage(reader.read());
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
    // The first frame of the file, whatever picture format Qt reads: a regular file within its
    // bound, so a pipe or a device never holds the worker.
    transfer::HostQr::setPictureLoader([](const std::string& path) -> std::optional<transfer::HostQrBitmap> {
        std::optional<Bytes> bytes;
        try {
            bytes = platform::Files::readOutside(path, MaxPictureFileBytes);
        } catch (const platform::OutsideFileError&) {
            return std::nullopt;
        }
        if (!bytes)
            return std::nullopt;
        return decodeBounded(QByteArray(reinterpret_cast<const char*>(bytes->data()), qsizetype(bytes->size())));
    });
    // Any program on the display can fill the clipboard: its encoded picture is taken as bytes
    // and decoded off the main thread like a file.
    HostTransferUI::setClipboardPicture([]() -> HostTransferUI::PictureDecode {
        const QMimeData* data = QApplication::clipboard()->mimeData();
        if (!data)
            return nullptr;
        for (const QString& format : data->formats()) {
            if (!format.startsWith(QLatin1String("image/")))
                continue;
            QByteArray bytes = data->data(format);
            if (bytes.isEmpty() || size_t(bytes.size()) > MaxPictureFileBytes)
                continue;
            return [bytes = std::move(bytes)] { return decodeBounded(bytes); };
        }
        // A decoded picture only from this program itself: another program's is read from its
        // encoded bytes above, within the bound, or not at all.
        if (!QApplication::clipboard()->ownsClipboard() || !data->hasImage())
            return nullptr;
        QImage image = qvariant_cast<QImage>(data->imageData());
        return [image = std::move(image)] { return fromImage(image); };
    });
    CameraSources::install();
}

} // namespace ostrel::app

#include "Ostrel/HostTransfer/QrDialog.h"

#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/FilePanels.h"
#include "Ostrel/UI/Theme.h"
#include "Ostrel/UI/ViewText.h"
#include "Ostrel/UI/WidgetSheet.h"
#include "OstrelAppCore/HostTransfer/HostQrPlan.h"
#include "OstrelPlatform/Files.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

using views::q;

QByteArray png(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (image.isNull() || !image.save(&buffer, "PNG"))
        return {};
    return bytes;
}

} // namespace

QImage QrDialog::toImage(const transfer::HostQrBitmap& picture)
{
    if (picture.width <= 0 || picture.height <= 0)
        return {};
    QImage image(reinterpret_cast<const uchar*>(picture.bgra.data()), picture.width, picture.height, picture.width * 4,
                 QImage::Format_RGB32);
    return image.copy();
}

std::shared_ptr<SheetContent> QrDialog::sheet(std::string title, std::vector<transfer::HostQrBitmap> images,
                                              std::vector<int64_t> counts, std::vector<std::string> left,
                                              std::function<void()> close)
{
    auto held = std::make_shared<std::tuple<std::string, std::vector<transfer::HostQrBitmap>, std::vector<int64_t>,
                                            std::vector<std::string>, std::function<void()>>>(
        std::move(title), std::move(images), std::move(counts), std::move(left), std::move(close));
    return std::make_shared<WidgetSheet>([held] {
        auto& [t, i, c, l, x] = *held;
        return new QrDialog(t, i, c, l, x);
    });
}

QrDialog::QrDialog(std::string title, std::vector<transfer::HostQrBitmap> images, std::vector<int64_t> counts,
                   std::vector<std::string> left, std::function<void()> close, QWidget* parent)
    : QWidget(parent), m_title(std::move(title)), m_images(std::move(images)), m_counts(std::move(counts)),
      m_left(std::move(left)), m_close(std::move(close))
{
    setObjectName(QStringLiteral("qrDialog"));
    setFixedWidth(460);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(12);
    rebuild();
}

void QrDialog::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), Theme::panel());
}

void QrDialog::showPage(int page)
{
    if (page < 0 || page >= pages())
        return;
    m_page = page;
    m_note.clear();
    rebuild();
}

void QrDialog::rebuild()
{
    views::clear(layout());
    auto* column = static_cast<QVBoxLayout*>(layout());
    column->addWidget(new ThemedLabel(q(m_title), 17, Weight::Semibold, ThemeRole::Text));
    const int64_t count = m_page < int(m_counts.size()) ? m_counts[size_t(m_page)] : 0;
    auto* caption = new ThemedLabel(q(core::HostTransferText::qrCaption(count)), 13, Weight::Regular, ThemeRole::Muted);
    caption->setWordWrap(true);
    column->addWidget(caption);

    auto* picture = new QLabel;
    picture->setObjectName(QStringLiteral("qrPicture"));
    const QImage image = toImage(m_images[size_t(m_page)]);
    QImage shown(image.width() + 16, image.height() + 16, QImage::Format_RGB32);
    shown.fill(Qt::white);
    QPainter(&shown).drawImage(8, 8, image);
    picture->setPixmap(QPixmap::fromImage(shown.scaled(320, 320, Qt::KeepAspectRatio, Qt::FastTransformation)));
    picture->setAlignment(Qt::AlignCenter);
    picture->setAccessibleName(QStringLiteral("QR code %1 of %2").arg(m_page + 1).arg(pages()));
    column->addWidget(picture, 0, Qt::AlignHCenter);

    if (pages() >= 2) {
        auto* row = new QHBoxLayout;
        auto* previous = new StyledButton(QStringLiteral("Previous"), QuietButtonStyle());
        previous->setEnabled(m_page > 0);
        connect(previous, &QPushButton::clicked, this, [this] { showPage(m_page - 1); });
        auto* next = new StyledButton(QStringLiteral("Next"), QuietButtonStyle());
        next->setEnabled(m_page + 1 < pages());
        connect(next, &QPushButton::clicked, this, [this] { showPage(m_page + 1); });
        previous->setAutoDefault(false);
        next->setAutoDefault(false);
        row->addWidget(previous);
        row->addStretch(1);
        row->addWidget(new ThemedLabel(QStringLiteral("Code %1 of %2. Scan each one; the order doesn't matter.")
                                           .arg(m_page + 1)
                                           .arg(pages()),
                                       12, Weight::Regular, ThemeRole::Muted));
        row->addStretch(1);
        row->addWidget(next);
        column->addLayout(row);
    }
    if (!m_left.empty()) {
        std::string names;
        for (const auto& name : m_left)
            names += (names.empty() ? "" : ", ") + name;
        auto* left = new ThemedLabel(q("Too long for a QR code, use Export to a file for: " + names), 12, Weight::Regular,
                                     ThemeRole::Danger);
        left->setWordWrap(true);
        column->addWidget(left);
    }
    if (!m_note.empty()) {
        auto* note = new ThemedLabel(q(m_note), 12, Weight::Regular, ThemeRole::Muted);
        note->setObjectName(QStringLiteral("qrNote"));
        column->addWidget(note);
    }
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto* saveButton = new StyledButton(QStringLiteral("Save image\u2026"), QuietButtonStyle());
    connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
    auto* copyButton = new StyledButton(QStringLiteral("Copy picture"), QuietButtonStyle());
    connect(copyButton, &QPushButton::clicked, this, [this] { copyPicture(); });
    // Return closes, whichever of these has the focus when the sheet opens.
    for (auto* quiet : {saveButton, copyButton})
        quiet->setAutoDefault(false);
    auto* closeButton = new StyledButton(QStringLiteral("Close"), PrimaryButtonStyle());
    closeButton->setDefault(true);
    connect(closeButton, &QPushButton::clicked, this, [this] { if (m_close) m_close(); });
    buttons->addWidget(saveButton);
    buttons->addWidget(copyButton);
    buttons->addStretch(1);
    buttons->addWidget(closeButton);
    column->addLayout(buttons);
}

void QrDialog::save()
{
    const std::string name = pages() == 1 ? "ostrel-hosts-qr.png" : "ostrel-hosts-qr-" + std::to_string(m_page + 1) + ".png";
    const auto path = FilePanels::save({"", name, {"png"}, false});
    if (!path)
        return;
    const QByteArray data = png(toImage(m_images[size_t(m_page)]));
    if (data.isEmpty())
        return;
    // The codes hold the host list, which is the person's alone, as the exported file is.
    try {
        platform::Files::writeAtomic(*path, std::string_view(data.constData(), size_t(data.size())), 0600);
        m_note = "Saved.";
    } catch (const platform::FileError& error) {
        m_note = std::string("Couldn't save the picture: ") + error.what();
    }
    rebuild();
}

void QrDialog::copyPicture()
{
    const QImage image = toImage(m_images[size_t(m_page)]);
    const QByteArray data = png(image);
    if (data.isEmpty())
        return;
    auto* mime = new QMimeData;
    mime->setData(QStringLiteral("image/png"), data);
    mime->setImageData(image);
    QApplication::clipboard()->clear();
    QApplication::clipboard()->setMimeData(mime);
    m_note = "Copied.";
    rebuild();
}

} // namespace ostrel::app

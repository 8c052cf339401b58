#include "Ostrel/HostTransfer/CameraScanView.h"

#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Theme.h"
#include "Ostrel/UI/ViewText.h"
#include "Ostrel/UI/WidgetSheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#if OSTREL_CAMERA
#include <QCamera>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPointer>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>
#endif

#include <mutex>

namespace ostrel::app {

namespace {

std::mutex makerLock;
std::function<std::shared_ptr<CameraSource>()> installedMaker;

#if OSTREL_CAMERA

std::optional<CameraPicture> mapped(QVideoFrame frame)
{
    using Layout = CameraPicture::Layout;
    std::optional<Layout> layout;
    switch (frame.pixelFormat()) {
    case QVideoFrameFormat::Format_YUV420P:
    case QVideoFrameFormat::Format_YUV422P:
    case QVideoFrameFormat::Format_YV12:
    case QVideoFrameFormat::Format_NV12:
    case QVideoFrameFormat::Format_NV21:
    case QVideoFrameFormat::Format_IMC1:
    case QVideoFrameFormat::Format_IMC2:
    case QVideoFrameFormat::Format_IMC3:
    case QVideoFrameFormat::Format_IMC4:
    case QVideoFrameFormat::Format_Y8: layout = Layout::Luma8; break;
    case QVideoFrameFormat::Format_Y16:
    case QVideoFrameFormat::Format_P010:
    case QVideoFrameFormat::Format_P016:
    case QVideoFrameFormat::Format_YUV420P10: layout = Layout::Luma16; break;
    case QVideoFrameFormat::Format_YUYV: layout = Layout::Yuyv; break;
    case QVideoFrameFormat::Format_UYVY: layout = Layout::Uyvy; break;
    case QVideoFrameFormat::Format_BGRA8888:
    case QVideoFrameFormat::Format_BGRA8888_Premultiplied:
    case QVideoFrameFormat::Format_BGRX8888: layout = Layout::Bgrx; break;
    case QVideoFrameFormat::Format_RGBA8888:
    case QVideoFrameFormat::Format_RGBX8888: layout = Layout::Rgbx; break;
    case QVideoFrameFormat::Format_ARGB8888:
    case QVideoFrameFormat::Format_ARGB8888_Premultiplied:
    case QVideoFrameFormat::Format_XRGB8888: layout = Layout::Xrgb; break;
    case QVideoFrameFormat::Format_ABGR8888:
    case QVideoFrameFormat::Format_XBGR8888: layout = Layout::Xbgr; break;
    default: break;
    }
    if (layout && frame.map(QVideoFrame::ReadOnly)) {
        CameraPicture picture{*layout, frame.width(), frame.height(), frame.bytesPerLine(0), {}};
        const uchar* bits = frame.bits(0);
        const qsizetype size = frame.mappedBytes(0);
        if (bits && size > 0)
            picture.bytes.assign(bits, bits + size);
        frame.unmap();
        return picture;
    }
    // Compressed or GPU-held frames: Qt's own conversion.
    const QImage image = frame.toImage().convertToFormat(QImage::Format_Grayscale8);
    if (image.isNull())
        return std::nullopt;
    CameraPicture picture{Layout::Luma8, image.width(), image.height(), int(image.bytesPerLine()), {}};
    picture.bytes.assign(image.constBits(), image.constBits() + image.sizeInBytes());
    return picture;
}

class CameraPreview : public QVideoWidget {
public:
    CameraPreview()
    {
        setFixedSize(416, 312);
        setAspectRatioMode(Qt::KeepAspectRatioByExpanding);
        setAccessibleName(QStringLiteral("Camera picture"));
    }
};

// The default video input through Qt Multimedia: the preview shows the session, and its sink's
// frames go to the scan as they come.
class SystemCamera : public CameraSource {
public:
    SystemCamera() : m_camera(QMediaDevices::defaultVideoInput()) { m_session.setCamera(&m_camera); }

    QWidget* makePreview() override
    {
        auto* preview = new CameraPreview;
        m_preview = preview;
        m_session.setVideoOutput(preview);
        return preview;
    }

    bool start(std::function<void(CameraFrame)> frame, std::function<void()> failed) override
    {
        if (m_camera.cameraDevice().isNull())
            return false;
        QVideoSink* sink = m_preview ? m_preview->videoSink() : &m_sink;
        if (!m_preview)
            m_session.setVideoSink(&m_sink);
        // Frames may come on the capture thread; the scan takes them on any.
        QObject::connect(sink, &QVideoSink::videoFrameChanged, sink, [frame](const QVideoFrame& video) {
            if (!video.isValid()) {
                frame(CameraFrame{});
                return;
            }
            frame(CameraFrame{[video] { return mapped(video); }});
        }, Qt::DirectConnection);
        QObject::connect(&m_camera, &QCamera::errorOccurred, &m_camera, [failed](QCamera::Error error, const QString&) {
            if (error != QCamera::NoError && failed)
                failed();
        });
        m_camera.start();
        return m_camera.error() == QCamera::NoError;
    }

    void stop() override
    {
        if (m_camera.isActive())
            m_camera.stop();
    }

private:
    QCamera m_camera;
    QMediaCaptureSession m_session;
    QVideoSink m_sink;
    QPointer<QVideoWidget> m_preview;
};

#endif

} // namespace

std::shared_ptr<CameraSource> CameraSources::make()
{
    {
        std::lock_guard lock(makerLock);
        if (installedMaker)
            return installedMaker();
    }
#if OSTREL_CAMERA
    return std::make_shared<SystemCamera>();
#else
    return nullptr;
#endif
}

void CameraSources::setMaker(std::function<std::shared_ptr<CameraSource>()> maker)
{
    std::lock_guard lock(makerLock);
    installedMaker = std::move(maker);
}

void CameraSources::install()
{
    CameraScan::setProbe([] {
        {
            std::lock_guard lock(makerLock);
            if (installedMaker)
                return true;
        }
#if OSTREL_CAMERA
        return !QMediaDevices::videoInputs().isEmpty();
#else
        return false;
#endif
    });
}

std::shared_ptr<SheetContent> CameraScanView::sheet(std::shared_ptr<CameraSource> source, std::shared_ptr<CameraScan> camera,
                                                    std::function<void(const std::string&)> found,
                                                    std::function<void()> cancel)
{
    return std::make_shared<WidgetSheet>([source, camera, found, cancel] {
        return new CameraScanView(source, camera, found, cancel);
    });
}

CameraScanView::CameraScanView(std::shared_ptr<CameraSource> source, std::shared_ptr<CameraScan> camera,
                               std::function<void(const std::string&)> found, std::function<void()> cancel,
                               QWidget* parent)
    : QWidget(parent), m_source(std::move(source)), m_camera(std::move(camera)), m_found(std::move(found)),
      m_cancel(std::move(cancel))
{
    setObjectName(QStringLiteral("cameraScan"));
    setFixedWidth(460);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(22, 22, 22, 22);
    column->setSpacing(12);
    column->addWidget(new ThemedLabel(QStringLiteral("Scan a host QR code"), 17, Weight::Semibold, ThemeRole::Text));
    auto* hint = new ThemedLabel(QStringLiteral("Hold the code on the other device's screen up to this computer's camera."),
                                 13, Weight::Regular, ThemeRole::Muted);
    hint->setWordWrap(true);
    column->addWidget(hint);
    QWidget* preview = m_source ? m_source->makePreview() : nullptr;
    if (!preview) {
        preview = new QWidget;
        preview->setFixedSize(416, 312);
    }
    preview->setObjectName(QStringLiteral("cameraPicture"));
    preview->setAccessibleName(QStringLiteral("Camera picture"));
    column->addWidget(preview, 0, Qt::AlignHCenter);
    m_problemLabel = new ThemedLabel(QString(), 12, Weight::Regular, ThemeRole::Danger);
    m_problemLabel->setObjectName(QStringLiteral("cameraProblem"));
    m_problemLabel->setWordWrap(true);
    m_problemLabel->hide();
    column->addWidget(m_problemLabel);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* cancelButton = new StyledButton(QStringLiteral("Cancel"), QuietButtonStyle());
    cancelButton->setObjectName(QStringLiteral("cancel"));
    cancelButton->setFixedWidth(110);
    connect(cancelButton, &QPushButton::clicked, this, [this] {
        if (auto run = m_cancel)   // a copy: it ends this view
            run();
    });
    row->addWidget(cancelButton);
    column->addLayout(row);

    if (m_camera) {
        m_camera->found = [this](const std::string& text) {
            if (auto run = m_found)   // a copy: it ends this view
                run(text);
        };
        m_camera->failed = [this](const std::string& problem) {
            m_problem = problem;
            m_problemLabel->setText(views::q(problem));
            m_problemLabel->setVisible(!problem.empty());
        };
    }
}

CameraScanView::~CameraScanView()
{
    if (m_camera) {
        m_camera->stop();
        // The scan may outlive the view (a report on its way); it must not call back into it.
        m_camera->found = nullptr;
        m_camera->failed = nullptr;
    }
}

void CameraScanView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_started || !m_camera)
        return;
    m_started = true;
    m_camera->start();
}

void CameraScanView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (m_camera && m_started)
        m_camera->stop();
}

void CameraScanView::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), Theme::panel());
}

} // namespace ostrel::app

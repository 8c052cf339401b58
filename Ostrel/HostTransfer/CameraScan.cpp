#include "Ostrel/HostTransfer/CameraScan.h"

#include "OstrelPlatform/MainQueue.h"
#include "OstrelTransfer/HostQr.h"

namespace ostrel::app {

namespace {

std::mutex probeLock;
std::function<bool()> installedProbe;

} // namespace

std::optional<std::vector<uint8_t>> cameraGrey(const CameraPicture& picture)
{
    using Layout = CameraPicture::Layout;
    if (picture.width <= 0 || picture.height <= 0)
        return std::nullopt;
    const size_t width = size_t(picture.width);
    const size_t height = size_t(picture.height);
    size_t pixelBytes = 1;
    switch (picture.layout) {
    case Layout::Luma8: pixelBytes = 1; break;
    case Layout::Luma16:
    case Layout::Yuyv:
    case Layout::Uyvy: pixelBytes = 2; break;
    default: pixelBytes = 4; break;
    }
    const size_t stride = picture.stride > 0 ? size_t(picture.stride) : 0;
    if (stride < width * pixelBytes || picture.bytes.size() < stride * (height - 1) + width * pixelBytes)
        return std::nullopt;
    std::vector<uint8_t> grey(width * height);
    const auto rgb = [](uint8_t r, uint8_t g, uint8_t b) { return uint8_t((r * 77u + g * 150u + b * 29u) >> 8); };
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* row = picture.bytes.data() + y * stride;
        uint8_t* out = grey.data() + y * width;
        for (size_t x = 0; x < width; ++x) {
            const uint8_t* p = row + x * pixelBytes;
            switch (picture.layout) {
            case Layout::Luma8: out[x] = p[0]; break;
            case Layout::Luma16: out[x] = p[1]; break;
            case Layout::Yuyv: out[x] = p[0]; break;
            case Layout::Uyvy: out[x] = p[1]; break;
            case Layout::Bgrx: out[x] = rgb(p[2], p[1], p[0]); break;
            case Layout::Rgbx: out[x] = rgb(p[0], p[1], p[2]); break;
            case Layout::Xrgb: out[x] = rgb(p[1], p[2], p[3]); break;
            case Layout::Xbgr: out[x] = rgb(p[3], p[2], p[1]); break;
            }
        }
    }
    return grey;
}

std::shared_ptr<CameraScan> CameraScan::make(std::shared_ptr<CameraDevice> device, Clock clock)
{
    return std::shared_ptr<CameraScan>(new CameraScan(std::move(device), std::move(clock)));
}

CameraScan::CameraScan(std::shared_ptr<CameraDevice> device, Clock clock)
    : m_device(std::move(device)), m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
{
}

CameraScan::~CameraScan() = default;

bool CameraScan::available()
{
    std::lock_guard lock(probeLock);
    return installedProbe && installedProbe();
}

void CameraScan::setProbe(std::function<bool()> probe)
{
    std::lock_guard lock(probeLock);
    installedProbe = std::move(probe);
}

void CameraScan::report(std::function<void(CameraScan&)> run)
{
    platform::MainQueue::post([weak = weak_from_this(), run = std::move(run)] {
        if (auto self = weak.lock())
            run(*self);
    });
}

void CameraScan::start()
{
    if (m_done || !m_device)
        return;
    const std::weak_ptr<CameraScan> weak = weak_from_this();
    const auto onFrame = [weak](CameraFrame frame) {
        if (auto self = weak.lock())
            self->deliver(std::move(frame));
    };
    const auto onFailed = [weak] {
        if (auto self = weak.lock())
            self->report([](CameraScan& scan) {
                if (auto failed = scan.failed; !scan.m_stopped && failed)
                    failed(startFailed);
            });
    };
    if (auto report = failed; !m_device->start(onFrame, onFailed) && report)
        report(startFailed);
}

void CameraScan::stop()
{
    m_done = true;
    m_stopped = true;
    if (m_device)
        m_device->stop();
}

void CameraScan::deliver(CameraFrame frame)
{
    if (m_done)
        return;
    std::lock_guard lock(m_lock);
    m_waiting = std::move(frame);
    if (m_queued)
        return;
    m_queued = true;
    m_queue.async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->examineNewest();
    });
}

void CameraScan::settle()
{
    m_queue.sync([] {});
}

void CameraScan::examineNewest()
{
    std::optional<CameraFrame> frame;
    {
        std::lock_guard lock(m_lock);
        frame.swap(m_waiting);
        m_queued = false;
    }
    if (!frame || m_done)
        return;
    const auto now = m_clock();
    if (m_lastLook && now - *m_lastLook <= lookEvery)
        return;
    if (!frame->picture)
        return;
    m_lastLook = now;
    const auto picture = frame->picture();
    if (!picture)
        return;
    const auto grey = cameraGrey(*picture);
    if (!grey)
        return;
    auto text = transfer::HostQr::readGrey(picture->width, picture->height, *grey);
    if (!text || m_done.exchange(true))
        return;
    // The device stops before anyone hears of the code; Qt's camera is stopped where it lives.
    report([text = std::move(*text)](CameraScan& scan) {
        if (scan.m_stopped)
            return;
        scan.m_stopped = true;
        if (scan.m_device)
            scan.m_device->stop();
        // A copy: the callback may end the view that set it.
        if (auto found = scan.found)
            found(text);
    });
}

} // namespace ostrel::app

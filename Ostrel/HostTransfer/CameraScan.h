#pragma once
// The camera scan: frames from a capture device are examined on the serial queue
// "ostrel.camera" for a QR code, at most one every 0.3 seconds, the newest waiting frame
// replacing any older one. The first code read ends the scan: the device is stopped and
// `found` runs once, on the main thread. No toolkit here; the capture device is an interface
// the views fill.

#include "OstrelPlatform/SerialQueue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::app {

// The first plane of a video frame, as the device mapped it.
struct CameraPicture {
    enum class Layout {
        Luma8,    // one byte of brightness a pixel (the Y plane of the planar and semi-planar YUV kinds)
        Luma16,   // two bytes a pixel, little-endian
        Yuyv,     // Y U Y V: brightness in the even bytes
        Uyvy,     // U Y V Y: brightness in the odd bytes
        Bgrx,     // four bytes a pixel in these orders
        Rgbx,
        Xrgb,
        Xbgr,
    };
    Layout layout = Layout::Luma8;
    int width = 0;
    int height = 0;
    int stride = 0;   // bytes from one row to the next
    std::vector<uint8_t> bytes;
};

// One grey byte a pixel, rows packed; nothing when the plane is smaller than it claims.
std::optional<std::vector<uint8_t>> cameraGrey(const CameraPicture& picture);

struct CameraFrame {
    // Empty when the frame carries no image; otherwise maps it, only when it is examined.
    // Nothing back when the image cannot be read.
    std::function<std::optional<CameraPicture>()> picture;
};

// The capture device. Started and stopped on the main thread; frames may come on any thread.
class CameraDevice {
public:
    virtual ~CameraDevice() = default;
    // False when the device cannot be opened or started; `failed` reports a later failure.
    virtual bool start(std::function<void(CameraFrame)> frame, std::function<void()> failed) = 0;
    // Harmless when not running.
    virtual void stop() = 0;
};

class CameraScan : public std::enable_shared_from_this<CameraScan> {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds lookEvery{300};
    static constexpr const char* startFailed = "The camera couldn't be started.";

    static std::shared_ptr<CameraScan> make(std::shared_ptr<CameraDevice> device, Clock clock = {});
    ~CameraScan();

    // True when this build captures video and a camera is there; the views install the probe.
    static bool available();
    static void setProbe(std::function<bool()> probe);

    // Main thread: set before start, called on the main thread.
    std::function<void(const std::string&)> found;
    std::function<void(const std::string&)> failed;

    // Main thread.
    void start();
    void stop();

    // Any thread: a frame from the device.
    void deliver(CameraFrame frame);
    // Waits until the frames handed in so far have been looked at.
    void settle();

private:
    CameraScan(std::shared_ptr<CameraDevice> device, Clock clock);
    void examineNewest();
    void report(std::function<void(CameraScan&)> run);

    std::shared_ptr<CameraDevice> m_device;
    Clock m_clock;
    platform::SerialQueue m_queue{"ostrel.camera"};
    std::optional<std::chrono::steady_clock::time_point> m_lastLook;   // queue only
    std::atomic<bool> m_done{false};   // a code was read or the scan stopped
    bool m_stopped = false;            // main thread: a code read after stop() is not reported
    // The frame waiting for the queue, newest only.
    std::mutex m_lock;
    std::optional<CameraFrame> m_waiting;
    bool m_queued = false;
};

} // namespace ostrel::app

#include "ComposedApp.h"

#include "Ostrel/App/SheetPresenter.h"
#include "Ostrel/HostTransfer/CameraScanView.h"
#include "Ostrel/HostTransfer/HostTransferUI.h"
#include "OstrelAppCore/HostTransfer/HostQrPlan.h"
#include "OstrelTransfer/HostCodec.h"
#include "OstrelTransfer/HostQr.h"

#include <QLabel>
#include <QTest>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
using Layout = CameraPicture::Layout;

namespace {

// A frame plane made from a QR picture of `text`, in the layout asked for, each row padded.
CameraPicture framed(const std::string& text, Layout layout)
{
    const auto bitmap = transfer::HostQr::image(text, 4);
    EXPECT_TRUE(bitmap);
    CameraPicture picture{layout, bitmap->width, bitmap->height, 0, {}};
    const size_t pixelBytes = layout == Layout::Luma8 ? 1 : (layout == Layout::Luma16 || layout == Layout::Yuyv || layout == Layout::Uyvy) ? 2 : 4;
    picture.stride = int(size_t(bitmap->width) * pixelBytes + 12);
    picture.bytes.assign(size_t(picture.stride) * size_t(bitmap->height), 0x5a);
    for (int y = 0; y < bitmap->height; ++y)
        for (int x = 0; x < bitmap->width; ++x) {
            const uint8_t* source = &bitmap->bgra[(size_t(y) * size_t(bitmap->width) + size_t(x)) * 4];
            const uint8_t b = source[0], g = source[1], r = source[2];
            uint8_t* out = &picture.bytes[size_t(y) * size_t(picture.stride) + size_t(x) * pixelBytes];
            switch (layout) {
            case Layout::Luma8: out[0] = g; break;
            case Layout::Luma16: out[0] = 0x33; out[1] = g; break;
            case Layout::Yuyv: out[0] = g; out[1] = 0x80; break;
            case Layout::Uyvy: out[0] = 0x80; out[1] = g; break;
            case Layout::Bgrx: out[0] = b; out[1] = g; out[2] = r; out[3] = 0; break;
            case Layout::Rgbx: out[0] = r; out[1] = g; out[2] = b; out[3] = 0; break;
            case Layout::Xrgb: out[0] = 0; out[1] = r; out[2] = g; out[3] = b; break;
            case Layout::Xbgr: out[0] = 0; out[1] = b; out[2] = g; out[3] = r; break;
            }
        }
    return picture;
}

CameraPicture noise(int side = 120)
{
    CameraPicture picture{Layout::Luma8, side, side, side, std::vector<uint8_t>(size_t(side) * size_t(side))};
    uint32_t seed = 12345;
    for (auto& byte : picture.bytes)
        byte = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
    return picture;
}

// A frame whose picture is counted when the scan maps it.
struct CountedFrame {
    std::shared_ptr<std::atomic<int>> looks = std::make_shared<std::atomic<int>>(0);
    CameraFrame frame(std::optional<CameraPicture> picture, std::function<void()> whileLooked = {}) const
    {
        return CameraFrame{[looks = looks, picture, whileLooked] {
            ++*looks;
            if (whileLooked)
                whileLooked();
            return picture;
        }};
    }
};

class FakeCamera : public CameraSource {
public:
    QWidget* makePreview() override
    {
        auto* preview = new QWidget;
        preview->setFixedSize(416, 312);
        return preview;
    }
    bool start(std::function<void(CameraFrame)> frame, std::function<void()> failed) override
    {
        ++starts;
        deliver = std::move(frame);
        fail = std::move(failed);
        return startable;
    }
    void stop() override { ++stops; }

    bool startable = true;
    int starts = 0;
    int stops = 0;
    std::function<void(CameraFrame)> deliver;
    std::function<void()> fail;
};

struct Clock {
    std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
    CameraScan::Clock function() const
    {
        return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
    }
};

struct Reports {
    std::vector<std::string> found;
    std::vector<std::string> failed;
};

std::shared_ptr<CameraScan> scanWith(const std::shared_ptr<FakeCamera>& device, const Clock& clock, Reports& reports)
{
    auto scan = CameraScan::make(device, clock.function());
    scan->found = [&reports](const std::string& text) { reports.found.push_back(text); };
    scan->failed = [&reports](const std::string& text) { reports.failed.push_back(text); };
    return scan;
}

} // namespace

TEST(CameraFrames, EveryLayoutGivesTheGreyTheCodeIsReadFrom)
{
    const std::string text = "hosts-\u00e9-1";
    for (const auto layout : {Layout::Luma8, Layout::Luma16, Layout::Yuyv, Layout::Uyvy, Layout::Bgrx, Layout::Rgbx,
                              Layout::Xrgb, Layout::Xbgr}) {
        const auto picture = framed(text, layout);
        const auto grey = cameraGrey(picture);
        ASSERT_TRUE(grey) << int(layout);
        EXPECT_EQ(transfer::HostQr::readGrey(picture.width, picture.height, *grey), text) << int(layout);
    }
    // A plane shorter than its rows claim, a stride narrower than a row, no size.
    auto cut = framed(text, Layout::Bgrx);
    cut.bytes.resize(cut.bytes.size() - size_t(cut.stride));
    EXPECT_FALSE(cameraGrey(cut));
    auto narrow = framed(text, Layout::Yuyv);
    narrow.stride = narrow.width;
    EXPECT_FALSE(cameraGrey(narrow));
    EXPECT_FALSE(cameraGrey(CameraPicture{}));
    const auto static_ = noise();
    EXPECT_FALSE(transfer::HostQr::readGrey(static_.width, static_.height, *cameraGrey(static_)));
}

// One frame in every 0.3 seconds is looked at; frames without an image leave the clock alone,
// a frame whose image cannot be read does not; the first code read ends the scan, whatever it holds.
TEST(CameraFrames, ThrottleAndTheFirstCodeEndsTheScan)
{
    qtApp();
    auto device = std::make_shared<FakeCamera>();
    Clock clock;
    Reports reports;
    auto scan = scanWith(device, clock, reports);
    scan->start();
    ASSERT_EQ(device->starts, 1);
    CountedFrame counted;
    const auto at = [&](int64_t ms, CameraFrame frame) {
        *clock.ms = ms;
        device->deliver(std::move(frame));
        scan->settle();
        return counted.looks->load();
    };
    EXPECT_EQ(at(0, counted.frame(noise())), 1) << "the first frame is always looked at";
    EXPECT_EQ(at(200, counted.frame(noise())), 1);
    EXPECT_EQ(at(300, counted.frame(noise())), 1) << "exactly 0.3 seconds is still too soon";
    EXPECT_EQ(at(310, counted.frame(noise())), 2);
    EXPECT_EQ(at(700, CameraFrame{}), 2) << "a frame without an image";
    EXPECT_EQ(at(700, counted.frame(std::nullopt)), 3) << "the frame without an image left the clock at 310";
    EXPECT_EQ(at(900, counted.frame(framed("too-soon", Layout::Luma8))), 3);
    EXPECT_EQ(at(1001, counted.frame(framed("not a host list", Layout::Bgrx))), 4);
    EXPECT_EQ(at(2000, counted.frame(framed("later", Layout::Bgrx))), 4) << "nothing is looked at once a code was read";
    ASSERT_TRUE(waitFor([&] { return !reports.found.empty(); }));
    EXPECT_EQ(reports.found, std::vector<std::string>{"not a host list"});
    EXPECT_EQ(device->stops, 1) << "the device stops before the code is reported";
    EXPECT_TRUE(reports.failed.empty());
    scan->stop();
    scan->stop();
    EXPECT_EQ(device->stops, 3) << "stopping again is harmless";
}

// A second frame arriving while a code is being read is never looked at, and only one code is
// reported; a code read just before stop() is not reported after it.
TEST(CameraFrames, OneCodeOnlyAndNoneAfterStop)
{
    qtApp();
    auto device = std::make_shared<FakeCamera>();
    Clock clock;
    Reports reports;
    auto scan = scanWith(device, clock, reports);
    scan->start();
    CountedFrame second;
    CountedFrame first;
    device->deliver(first.frame(framed("first", Layout::Luma8), [&] {
        *clock.ms = 5000;
        device->deliver(second.frame(framed("second", Layout::Luma8)));
    }));
    scan->settle();
    scan->settle();
    ASSERT_TRUE(waitFor([&] { return !reports.found.empty(); }));
    platform::MainQueue::drain();
    EXPECT_EQ(reports.found, std::vector<std::string>{"first"});
    EXPECT_EQ(second.looks->load(), 0);

    Reports late;
    auto cancelled = scanWith(device, clock, late);
    cancelled->start();
    device->deliver(CountedFrame().frame(framed("read as it was cancelled", Layout::Luma8)));
    cancelled->settle();   // the report waits on the main queue
    cancelled->stop();
    platform::MainQueue::drain();
    QApplication::processEvents();
    EXPECT_TRUE(late.found.empty());
}

TEST(CameraFrames, ADeviceThatCannotStartIsReported)
{
    qtApp();
    auto device = std::make_shared<FakeCamera>();
    device->startable = false;
    Clock clock;
    Reports reports;
    auto scan = scanWith(device, clock, reports);
    scan->start();
    EXPECT_EQ(reports.failed, std::vector<std::string>{"The camera couldn't be started."});
    // A failure the device meets later comes on the main thread.
    device->startable = true;
    Reports later;
    auto running = scanWith(device, clock, later);
    running->start();
    std::thread([fail = device->fail] { fail(); }).join();
    ASSERT_TRUE(waitFor([&] { return !later.failed.empty(); }));
    EXPECT_EQ(later.failed, std::vector<std::string>{"The camera couldn't be started."});
}

namespace {

// Answers the scan alert with the camera when it is offered, every other alert with its first
// button, and keeps each alert.
class CameraAnswers : public AlertPresenter {
public:
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        alerts.push_back(alert);
        AlertAnswer answer;
        // Without the camera the scan alert is cancelled, so no file dialog opens.
        answer.button = alert.messageText == "Scan a host QR code" ? alert.buttons.size() - 1 : 0;
        for (size_t i = 0; i < alert.buttons.size(); ++i)
            if (alert.buttons[i] == "Use the camera\u2026")
                answer.button = i;
        return answer;
    }
    std::vector<Alert> alerts;
};

class CameraSheet : public ComposedApp {
protected:
    CameraSheet() { Prompts::setPresenter(answers); }
    ~CameraSheet() override { CameraSources::setMaker(nullptr); }

    void useCamera()
    {
        CameraSources::setMaker([this] { return device; });
    }

    CameraScanView* openSheet()
    {
        HostTransferUI::scan(*app);
        CameraScanView* view = nullptr;
        EXPECT_TRUE(waitFor([&] {
            return (view = dynamic_cast<CameraScanView*>(windowed.window->sheets()->appSheetContent())) != nullptr
                   && view->isVisible();
        }));
        return view;
    }

    void show(const std::string& text) const
    {
        device->deliver(CountedFrame().frame(framed(text, Layout::Bgrx)));
    }

    std::string lastBody() const
    {
        return answers->alerts.empty() ? "" : answers->alerts.back().informativeText;
    }

    std::shared_ptr<CameraAnswers> answers = std::make_shared<CameraAnswers>();
    std::shared_ptr<FakeCamera> device = std::make_shared<FakeCamera>();
};

} // namespace

TEST_F(CameraSheet, WithoutACameraTheAlertOffersNone)
{
    startDemo();
    if (CameraScan::available())
        GTEST_SKIP() << "this machine has a camera";
    HostTransferUI::scan(*app);
    ASSERT_FALSE(answers->alerts.empty());
    const Alert& alert = answers->alerts.front();
    EXPECT_EQ(alert.messageText, "Scan a host QR code");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Choose an image file\u2026", "Use the clipboard", "Cancel"}));
    EXPECT_EQ(alert.informativeText.back(), '.');
    EXPECT_EQ(alert.informativeText.find("camera"), std::string::npos);
}

// The camera offered, its sheet shown: a code that is no valid host list ends the scan and is
// reported by the import; a good one is imported; Cancel and a camera that won't start.
TEST_F(CameraSheet, ScanWithTheCamera)
{
    startDemo();
    useCamera();
    auto& workspace = *app->workspace.get();

    CameraScanView* view = openSheet();
    ASSERT_TRUE(view);
    const Alert& asked = answers->alerts.front();
    EXPECT_EQ(asked.buttons.size(), 4u);
    EXPECT_EQ(asked.buttons[2], "Use the camera\u2026");
    EXPECT_EQ(asked.informativeText.substr(asked.informativeText.size() - 33), ", or with this computer's camera.");
    ASSERT_EQ(device->starts, 1) << "the scan starts when the sheet shows";

    transfer::HostEntry refused;
    refused.name = "no address";
    refused.host = "bad host/with slash";
    const auto badList = transfer::HostCodec::toQrText({refused});
    ASSERT_TRUE(badList);
    show(*badList);
    ASSERT_TRUE(waitFor([&] { return !app->sheet.get() && answers->alerts.size() >= 2; }));
    EXPECT_NE(lastBody().find("the host address is missing"), std::string::npos) << lastBody();
    EXPECT_GE(device->stops, 1);

    transfer::HostEntry entry;
    entry.name = "from-the-camera";
    entry.host = "camera.example";
    const auto good = transfer::HostCodec::toQrText({entry});
    ASSERT_TRUE(good);
    ASSERT_TRUE(openSheet());
    // One code only: another code shown before it could be read first and end the scan.
    show(*good);
    ASSERT_TRUE(waitFor([&] { return lastBody() == core::HostTransferText::imported(1, 0); })) << lastBody();
    const auto saved = workspace.clients();
    EXPECT_NE(std::find_if(saved.begin(), saved.end(), [](const auto& c) { return c.name == "from-the-camera"; }),
              saved.end());

    // Cancel stops the camera and closes the sheet.
    view = openSheet();
    ASSERT_TRUE(view);
    const int stops = device->stops;
    QTest::mouseClick(button(*view, QStringLiteral("Cancel")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !app->sheet.get(); }));
    EXPECT_GT(device->stops, stops);

    // A camera that won't start: the sentence under the picture, and Cancel still closes.
    device->startable = false;
    view = openSheet();
    ASSERT_TRUE(view);
    ASSERT_TRUE(waitFor([&] { return view->problem() == "The camera couldn't be started."; }));
    auto* problem = view->findChild<QLabel*>(QStringLiteral("cameraProblem"));
    ASSERT_TRUE(problem);
    EXPECT_TRUE(problem->isVisible());
    QTest::mouseClick(button(*view, QStringLiteral("Cancel")), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return !app->sheet.get(); }));
}

#include "ComposedApp.h"

#include "Ostrel/App/SheetPresenter.h"
#include "Ostrel/HostTransfer/HostTransferUI.h"
#include "Ostrel/HostTransfer/QrDialog.h"
#include "Ostrel/UI/FilePanels.h"
#include "OstrelAppCore/HostTransfer/HostQrPlan.h"
#include "OstrelTransfer/HostCodec.h"
#include "OstrelTransfer/HostQr.h"

#include "testsupport/HostileAnswers.h"
#include "testsupport/TempHome.h"

#include <QAction>
#include <QBuffer>
#include <QImageWriter>
#include <QLabel>
#include <QClipboard>
#include <QMimeData>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <sys/stat.h>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
namespace ts = ostrel::testsupport;

namespace {

// Answers every alert with its first button and keeps the body of each.
class Recorder : public AlertPresenter {
public:
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        bodies.push_back(alert.messageText + ": " + alert.informativeText);
        AlertAnswer answer;
        answer.button = alert.buttons.size() > 2 ? choice : 0;
        return answer;
    }
    std::vector<std::string> bodies;
    size_t choice = 0;      // the button of a question of several choices
};

// Panels answered from the test: the next file to open, where to save.
class ScriptedPanels : public FilePanels::Presenter {
public:
    std::optional<fs::path> open(const FilePanels::OpenRequest& request) override
    {
        titles.push_back(request.title);
        return opened;
    }
    std::optional<fs::path> save(const FilePanels::SaveRequest& request) override
    {
        titles.push_back(request.title);
        proposed = request.proposedName;
        return saveTo;
    }
    std::optional<fs::path> opened;
    std::optional<fs::path> saveTo;
    std::string proposed;
    std::vector<std::string> titles;
};

class HostTransferFlows : public ComposedApp {
protected:
    HostTransferFlows()
    {
        Prompts::setPresenter(recorder);
        FilePanels::setPresenter(panels);
    }
    ~HostTransferFlows() override { FilePanels::setPresenter(nullptr); }

    // Clicks the home page's "Move hosts", then the menu's entry.
    void moveHosts(const QString& entry)
    {
        QTest::mouseClick(button(*windowed.window, QStringLiteral("Move hosts")), Qt::LeftButton);
        QAction* action = nullptr;
        ASSERT_TRUE(waitFor([&] {
            for (auto* menu : QApplication::topLevelWidgets())
                if (menu->objectName() == "moveHosts" && menu->isVisible())
                    for (auto* each : menu->actions())
                        if (each->text() == entry)
                            action = each;
            return action != nullptr;
        }));
        action->trigger();
    }

    std::string lastBody() const { return recorder->bodies.empty() ? "" : recorder->bodies.back(); }

    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<ScriptedPanels> panels = std::make_shared<ScriptedPanels>();
};

} // namespace

// Export every host of the demo vault to a file, empty the vault, and bring them back.
TEST_F(HostTransferFlows, ExportToAFileAndImportItBack)
{
    startDemo();
    auto& workspace = *app->workspace.get();
    const auto clients = workspace.clients();
    const size_t movable = workspace.toHostEntries(clients).size();
    ASSERT_GT(movable, 0u);
    ts::TempDir dir;
    panels->saveTo = dir / "hosts.json";
    moveHosts(QStringLiteral("Export hosts to a file\u2026"));
    ASSERT_TRUE(waitFor([&] { return fs::exists(dir / "hosts.json"); }));
    EXPECT_EQ(panels->proposed, "ostrel-hosts.ostrel-hosts.json");
    EXPECT_EQ(lastBody(), "Ostrel: " + core::HostTransferText::exported(int64_t(movable), (dir / "hosts.json").string()));
    const auto parsed = transfer::HostCodec::parse(fileText((dir / "hosts.json").string()));
    EXPECT_EQ(parsed.hosts.size(), movable);
    EXPECT_TRUE(parsed.problems.empty());

    for (const auto& client : clients)
        workspace.deleteClient(client);
    panels->opened = dir / "hosts.json";
    moveHosts(QStringLiteral("Import hosts from a file\u2026"));
    ASSERT_TRUE(waitFor([&] { return lastBody() == "Ostrel: " + core::HostTransferText::imported(int64_t(movable), 0); }))
        << lastBody();
    EXPECT_EQ(workspace.toHostEntries(workspace.clients()).size(), movable);
    // Importing again adds nothing.
    HostTransferUI::importFile(*app);
    EXPECT_EQ(lastBody(), "Ostrel: " + core::HostTransferText::imported(0, int64_t(movable)));

    // Files that are no host list, too big, or a pipe, which is never read.
    std::ofstream(dir / "big.json") << std::string(transfer::HostCodec::maxFileBytes + 1, ' ');
    panels->opened = dir / "big.json";
    HostTransferUI::importFile(*app);
    EXPECT_EQ(lastBody(), "Ostrel: That file is too big to be a Ostrel host list.");
    std::ofstream(dir / "limit.json") << "{}" << std::string(transfer::HostCodec::maxFileBytes - 2, ' ');
    panels->opened = dir / "limit.json";
    HostTransferUI::importFile(*app);
    EXPECT_EQ(lastBody(), "Ostrel: There are no hosts in it.") << "a file at the limit is read";
    ::mkfifo((dir / "pipe").c_str(), 0600);
    panels->opened = dir / "pipe";
    HostTransferUI::importFile(*app);
    EXPECT_EQ(lastBody(), "Ostrel: Couldn't read the file.");
}

// A folder's QR codes in the dialog, its picture copied and read back, and a scan of a
// picture file drawn by the qrencode program.
TEST_F(HostTransferFlows, QrCodesShownCopiedAndScanned)
{
    startDemo();
    auto& workspace = *app->workspace.get();
    const auto folders = workspace.folders();
    ASSERT_FALSE(folders.empty());
    const data::Folder folder = folders.front();
    std::vector<data::ClientRow> inFolder;
    for (const auto& client : workspace.clients())
        if (client.folderId == folder.id)
            inFolder.push_back(client);
    ASSERT_FALSE(inFolder.empty());
    const auto plan = core::HostQrPlan::pages(workspace.toHostEntries(inFolder));

    HostTransferUI::showQrFor(*app, folder);
    QrDialog* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] { return (dialog = dynamic_cast<QrDialog*>(windowed.window->sheets()->appSheetContent())) != nullptr; }));
    EXPECT_EQ(dialog->pages(), int(plan.codes.size()));
    bool titled = false;
    for (const auto* label : dialog->findChildren<QLabel*>())
        titled = titled || label->text() == QString::fromStdString(folder.name);
    EXPECT_TRUE(titled) << "the dialog is titled with the folder's name";

    QTest::mouseClick(button(*dialog, QStringLiteral("Copy picture")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return dialog->note() == "Copied."; }));
    const QMimeData* copied = QApplication::clipboard()->mimeData();
    ASSERT_TRUE(copied && copied->hasFormat(QStringLiteral("image/png")));
    QImage fromClipboard;
    ASSERT_TRUE(fromClipboard.loadFromData(copied->data(QStringLiteral("image/png")), "PNG"));
    fromClipboard = fromClipboard.convertToFormat(QImage::Format_RGB32);
    transfer::HostQrBitmap picture{fromClipboard.width(), fromClipboard.height(), {}};
    for (int y = 0; y < fromClipboard.height(); ++y)
        picture.bgra.insert(picture.bgra.end(), fromClipboard.constScanLine(y), fromClipboard.constScanLine(y) + fromClipboard.width() * 4);
    EXPECT_EQ(transfer::HostQr::read(picture), plan.codes[0]);

    // The picture holds the list of hosts as the exported file does: the person's alone, as it is.
    ts::TempDir dir;
    panels->saveTo = dir / "code.png";
    const mode_t umaskBefore = ::umask(022);
    QTest::mouseClick(button(*dialog, QStringLiteral("Save image\u2026")), Qt::LeftButton);
    const bool written = waitFor([&] { return dialog->note() == "Saved."; });
    ::umask(umaskBefore);
    ASSERT_TRUE(written);
    struct stat pictureFile {};
    ASSERT_EQ(::stat((dir / "code.png").c_str(), &pictureFile), 0);
    EXPECT_EQ(pictureFile.st_mode & 0777, 0600u);
    const auto read = ts::runCommand("zbarimg --raw -q -Sbinary " + ts::shellQuote((dir / "code.png").string()) + " 2>/dev/null");
    EXPECT_EQ(read.output, plan.codes[0]) << "our PNG read by zbarimg";
    QTest::mouseClick(button(*dialog, QStringLiteral("Close")), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return !app->sheet.get(); }));

    // A host of another list, as a picture file drawn by qrencode, scanned in.
    transfer::HostEntry entry;
    entry.name = "scanned-\u00fc";
    entry.host = "scan.example";
    const auto code = transfer::HostCodec::toQrText({entry});
    ASSERT_TRUE(code);
    ASSERT_EQ(ts::runCommand("qrencode -l L -s 6 -o " + ts::shellQuote((dir / "other.png").string()) + " " + ts::shellQuote(*code)).exitCode, 0);
    panels->opened = dir / "other.png";
    moveHosts(QStringLiteral("Scan QR code\u2026"));
    ASSERT_TRUE(waitFor([&] { return lastBody() == "Ostrel: " + core::HostTransferText::imported(1, 0); })) << lastBody();
    const auto saved = workspace.clients();
    EXPECT_NE(std::find_if(saved.begin(), saved.end(), [](const auto& c) { return c.name == "scanned-\u00fc"; }), saved.end());
    EXPECT_EQ(recorder->bodies[recorder->bodies.size() - 3].rfind("Scan a host QR code: Read the code from a picture file", 0), 0u);

    std::ofstream(dir / "text.png") << "not a picture";
    panels->opened = dir / "text.png";
    HostTransferUI::scan(*app);
    EXPECT_TRUE(waitFor([&] { return lastBody() == "Ostrel: Couldn't open that picture."; })) << lastBody();
    QApplication::clipboard()->clear();
    HostTransferUI::setClipboardPicture([] { return HostTransferUI::PictureDecode(); });
}

// A picture from a file or the clipboard (which any program on the display can fill) is
// decoded off the main thread, once, and never past a bound on its pixels read from its header:
// a PNG of a few kilobytes claiming 5600 x 5600 pixels cost over a second of the window and a
// quarter of a gigabyte. A photo larger than the bound is decoded scaled down and still read.
TEST_F(HostTransferFlows, APictureIsDecodedOnceOffTheWindowAndWithinItsBound)
{
    startDemo();
    ts::TempDir dir;
    const auto loader = transfer::HostQr::pictureLoader();
    ASSERT_TRUE(loader);
    std::atomic<int> loads{0};
    std::atomic<bool> onTheMainThread{false};
    const auto mainThread = std::this_thread::get_id();
    transfer::HostQr::setPictureLoader([&, loader](const std::string& path) {
        ++loads;
        onTheMainThread = onTheMainThread || std::this_thread::get_id() == mainThread;
        return loader(path);
    });
    const auto scanned = [&](const fs::path& path) {
        const size_t before = recorder->bodies.size();
        panels->opened = path;
        HostTransferUI::scan(*app);
        EXPECT_TRUE(waitFor([&] { return recorder->bodies.size() >= before + 2; }));
        return lastBody();
    };

    QImage huge(5600, 5600, QImage::Format_Grayscale8);
    huge.fill(255);
    ASSERT_TRUE(huge.save(QString::fromStdString((dir / "huge.png").string()), "PNG"));
    huge = QImage();
    const std::string tooLarge = "Ostrel: That picture is too large to read (5600 \u00d7 5600 pixels): Ostrel reads "
                                 "pictures of up to 16 million pixels. Use a smaller picture of the code, or a "
                                 "screenshot of it.";
    {
        const ts::PeakMemory peak;
        EXPECT_EQ(scanned(dir / "huge.png"), tooLarge);
        EXPECT_LT(peak.riseBytes(), uint64_t(32) << 20);
    }

    // A picture without a code is decoded once.
    QImage blank(400, 300, QImage::Format_RGB32);
    blank.fill(Qt::white);
    ASSERT_TRUE(blank.save(QString::fromStdString((dir / "blank.png").string()), "PNG"));
    loads = 0;
    EXPECT_EQ(scanned(dir / "blank.png"), "Ostrel: No QR code was found in that picture. Try a sharper or larger one.");
    EXPECT_EQ(loads.load(), 1);

    // A photo past the bound, its code large in it.
    transfer::HostEntry entry;
    entry.name = "photographed";
    entry.host = "photo.example";
    const auto code = transfer::HostCodec::toQrText({entry});
    ASSERT_TRUE(code);
    const auto qr = transfer::HostQr::image(*code, 40);
    ASSERT_TRUE(qr);
    QImage photo(4800, 4000, QImage::Format_RGB32);
    photo.fill(Qt::white);
    {
        const QImage codeImage(qr->bgra.data(), qr->width, qr->height, qr->width * 4, QImage::Format_RGB32);
        for (int y = 0; y < codeImage.height(); ++y)
            std::copy_n(codeImage.constScanLine(y), size_t(codeImage.width()) * 4,
                        photo.scanLine(1000 + y) + size_t(1000) * 4);
    }
    ASSERT_TRUE(photo.save(QString::fromStdString((dir / "photo.jpg").string()), "JPEG", 95));
    photo = QImage();
    EXPECT_EQ(scanned(dir / "photo.jpg"), "Ostrel: " + core::HostTransferText::imported(1, 0));
    EXPECT_FALSE(onTheMainThread.load()) << "a picture file was decoded on the main thread";

    // The clipboard's picture, taken as its bytes and decoded like a file.
    recorder->choice = 1;
    const auto fromClipboard = [&](const fs::path& path) {
        auto* mime = new QMimeData;
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        mime->setData(QStringLiteral("image/png"), QByteArray(bytes.data(), qsizetype(bytes.size())));
        QApplication::clipboard()->setMimeData(mime);
        const size_t before = recorder->bodies.size();
        HostTransferUI::scan(*app);
        EXPECT_TRUE(waitFor([&] { return recorder->bodies.size() >= before + 2; }));
        return lastBody();
    };
    EXPECT_EQ(fromClipboard(dir / "huge.png"), tooLarge);
    EXPECT_EQ(fromClipboard(dir / "blank.png"),
              "Ostrel: No QR code was found in that picture. Try a sharper or larger one.");
    recorder->choice = 0;
    QApplication::clipboard()->clear();
    transfer::HostQr::setPictureLoader(loader);
}

// Qt's JPEG reader shrinks a picture as it decodes it by a half, a quarter or an eighth only, so a
// JPEG past the bound is asked for at exactly one of those sizes, the largest within the bound;
// asked for any other, it was decoded whole (a photo of 5600 x 5600 pixels took 125 MB) or at
// the next such size past the bound (a file claiming 20000 x 20000 at 5000 x 5000), and scaled
// again after. Past an eighth it is refused as too large, before anything is decoded.
TEST_F(HostTransferFlows, AJpegPastTheBoundIsDecodedAtAnEighthOfItsSideAtMost)
{
    startDemo();
    ts::TempDir dir;
    const auto loader = transfer::HostQr::pictureLoader();
    ASSERT_TRUE(loader);
    const auto saved = [&](const std::string& name, const QByteArray& bytes) {
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size());
        return path;
    };
    const auto tile = [](bool progressive) {
        QImage image(64, 64, QImage::Format_RGB32);
        image.fill(Qt::gray);
        QByteArray bytes;
        QBuffer out(&bytes);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        QImageWriter writer(&out, "jpeg");
        writer.setProgressiveScanWrite(progressive);
        EXPECT_TRUE(writer.write(image));
        return bytes;
    };
    const QByteArray small = tile(false);
    const QByteArray smallProgressive = tile(true);
    // The same baseline file whose first scan holds its first component only: the others would
    // come in scans of their own.
    QByteArray smallSeparateScans = small;
    {
        const qsizetype scan = smallSeparateScans.indexOf(QByteArray("\xFF\xDA", 2));
        ASSERT_GT(scan, 0);
        const int length = (uchar(smallSeparateScans[scan + 2]) << 8) | uchar(smallSeparateScans[scan + 3]);
        smallSeparateScans.replace(scan, 2 + length, QByteArray("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10));
    }
    enum class Scans { One, Progressive, Separate };
    // A file of a few hundred bytes whose frame header claims the size.
    const auto claiming = [&](int width, int height, Scans scans = Scans::One) {
        QByteArray bytes = scans == Scans::Progressive ? smallProgressive : scans == Scans::Separate ? smallSeparateScans : small;
        const qsizetype frame = bytes.indexOf(QByteArray(scans == Scans::Progressive ? "\xFF\xC2" : "\xFF\xC0", 2));
        EXPECT_GT(frame, 0);
        bytes[frame + 5] = char(height >> 8);
        bytes[frame + 6] = char(height & 0xFF);
        bytes[frame + 7] = char(width >> 8);
        bytes[frame + 8] = char(width & 0xFF);
        const char* kind = scans == Scans::Progressive ? "progressive-" : scans == Scans::Separate ? "separate-" : "";
        return saved(kind + ("claims-" + std::to_string(width) + "x" + std::to_string(height) + ".jpg"), bytes);
    };
    QImage photo(5600, 5600, QImage::Format_RGB32);
    photo.fill(Qt::white);
    ASSERT_TRUE(photo.save(QString::fromStdString((dir / "photo.jpg").string()), "JPEG", 90));
    photo = QImage();

    struct Case {
        fs::path file;
        QSize decoded;      // empty: refused as too large
        QSize claimed;
    };
    const Case cases[] = {
        {dir / "photo.jpg", {2800, 2800}, {5600, 5600}},
        {claiming(20000, 20000), {2500, 2500}, {20000, 20000}},
        // Sides that do not divide: the last column and row of each block of two are let go.
        {claiming(5601, 4097), {2800, 2048}, {5601, 4097}},
        {claiming(40000, 40000), {}, {40000, 40000}},
        {claiming(65500, 65500), {}, {65500, 65500}},
        // Read in several scans, a JPEG is gathered whole at its full size before any of it is
        // shrunk: past the bound it is refused.
        {claiming(12000, 12000, Scans::Progressive), {}, {12000, 12000}},
        {claiming(12000, 12000, Scans::Separate), {}, {12000, 12000}},
        {claiming(2000, 2000, Scans::Progressive), {2000, 2000}, {2000, 2000}},
        {claiming(2000, 2000, Scans::Separate), {2000, 2000}, {2000, 2000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        const ts::PeakMemory peak;
        try {
            const auto picture = loader(c.file.string());
            ASSERT_TRUE(picture);
            EXPECT_EQ(QSize(picture->width, picture->height), c.decoded);
        } catch (const transfer::HostQr::PictureTooLarge& error) {
            EXPECT_TRUE(c.decoded.isEmpty());
            EXPECT_EQ(std::string(error.what()), transfer::HostQr::PictureTooLarge(c.claimed.width(), c.claimed.height()).what());
        }
        // The decoded picture and its copy for the reader: 2800 x 2800 pixels of four bytes twice.
        EXPECT_LT(peak.riseBytes(), uint64_t(80) << 20);
    }
}

#include "ComposedApp.h"

#include "Ostrel/App/SheetPresenter.h"
#include "Ostrel/HostTransfer/HostTransferUI.h"
#include "Ostrel/HostTransfer/QrDialog.h"
#include "Ostrel/UI/FilePanels.h"
#include "OstrelAppCore/HostTransfer/HostQrPlan.h"
#include "OstrelTransfer/HostCodec.h"
#include "OstrelTransfer/HostQr.h"

#include "testsupport/TempHome.h"

#include <QAction>
#include <QLabel>
#include <QClipboard>
#include <QMimeData>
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
        answer.button = 0;
        return answer;
    }
    std::vector<std::string> bodies;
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
    EXPECT_EQ(lastBody(), "Ostrel: Couldn't open that picture.");
    QApplication::clipboard()->clear();
    HostTransferUI::setClipboardPicture([] { return std::optional<transfer::HostQrBitmap>(); });
}

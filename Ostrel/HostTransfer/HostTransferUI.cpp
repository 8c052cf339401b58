#include "Ostrel/HostTransfer/HostTransferUI.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/HostTransfer/CameraScanView.h"
#include "Ostrel/HostTransfer/QrDialog.h"
#include "Ostrel/UI/FilePanels.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/HostTransfer/HostQrPlan.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelPlatform/Text.h"
#include "OstrelTransfer/HostCodec.h"

#include <mutex>

namespace ostrel::app {

namespace {

std::mutex clipboardLock;
std::function<HostTransferUI::PictureDecode()> clipboardPicture;

std::vector<data::ClientRow> allClients(const AppState& app)
{
    const auto workspace = app.workspace.get();
    return workspace ? workspace->clients() : std::vector<data::ClientRow>{};
}

// A picture is decoded and read off the main thread, once, within HostQr's bound on its pixels;
// the import, or the sentence why there is none, follows on the main thread.
void importPicture(AppState& app, HostTransferUI::PictureDecode decode, std::string missing)
{
    struct Outcome {
        std::optional<std::string> text;
        std::string sentence;
    };
    platform::TaskPool::shared().post([weak = app.weak_from_this(), decode = std::move(decode), missing = std::move(missing)] {
        Outcome outcome;
        try {
            const std::optional<transfer::HostQrBitmap> picture = decode ? decode() : std::nullopt;
            if (!picture)
                outcome.sentence = missing;
            else if (auto text = transfer::HostQr::read(*picture))
                outcome.text = std::move(*text);
            else
                outcome.sentence = "No QR code was found in that picture. Try a sharper or larger one.";
        } catch (const transfer::HostQr::PictureTooLarge& error) {
            outcome.sentence = error.what();
        } catch (const std::exception&) {
            outcome.sentence = missing;
        }
        platform::MainQueue::post([weak, outcome = std::move(outcome)] {
            const auto self = weak.lock();
            if (!self)
                return;
            if (outcome.text)
                HostTransferUI::importText(*self, *outcome.text);
            else
                Prompts::inform(outcome.sentence);
        });
    });
}

} // namespace

void HostTransferUI::setClipboardPicture(std::function<PictureDecode()> reader)
{
    std::lock_guard lock(clipboardLock);
    clipboardPicture = std::move(reader);
}

void HostTransferUI::exportHosts(AppState& app, const std::vector<data::ClientRow>& clients, const std::string& suggestedName)
{
    const auto workspace = app.workspace.get();
    if (!workspace)
        return;
    const auto entries = workspace->toHostEntries(clients);
    if (entries.empty()) {
        Prompts::inform("There are no hosts to export.");
        return;
    }
    const auto path = FilePanels::save({"Export hosts", suggestedName + fileSuffix, {"json"}, true});
    if (!path)
        return;
    try {
        platform::Files::writeAtomic(*path, std::string_view(transfer::HostCodec::exportText(entries)), 0600);
    } catch (const std::exception& error) {
        Prompts::failed("Couldn't save the file", error);
        return;
    }
    Prompts::inform(core::HostTransferText::exported(static_cast<int64_t>(entries.size()), path->string()));
}

std::optional<std::string> HostTransferUI::readPicked(const std::string& path, bool& tooBig)
{
    tooBig = false;
    std::optional<std::string> bytes;
    try {
        bytes = platform::Files::readOutsideText(path, transfer::HostCodec::maxFileBytes);
    } catch (const platform::OutsideFileError& error) {
        tooBig = error.problem() == platform::OutsideProblem::TooLarge;
        return std::nullopt;
    }
    if (!bytes || !platform::Text::isValidUtf8(*bytes))
        return std::nullopt;
    return bytes;
}

void HostTransferUI::importFile(AppState& app)
{
    const auto path = FilePanels::open({"Import hosts", {}});
    if (!path)
        return;
    bool tooBig = false;
    const auto text = readPicked(path->string(), tooBig);
    if (tooBig) {
        Prompts::inform("That file is too big to be a Ostrel host list.");
        return;
    }
    if (!text) {
        Prompts::inform("Couldn't read the file.");
        return;
    }
    importText(app, *text);
}

void HostTransferUI::importText(AppState& app, const std::string& text)
{
    const auto workspace = app.workspace.get();
    if (!workspace)
        return;
    const auto parsed = transfer::HostCodec::parse(text);
    if (parsed.hosts.empty()) {
        std::string message;
        for (const auto& problem : parsed.problems)
            message += (message.empty() ? "" : "\n") + problem;
        Prompts::inform(message.empty() ? "There are no hosts in it." : message);
        return;
    }
    if (!Prompts::confirm("Import hosts", core::HostTransferText::importQuestion(parsed), "Add them", Destructive::No))
        return;
    core::Workspace::ImportCounts counts;
    try {
        counts = workspace->importHosts(parsed.hosts);
    } catch (const std::exception& error) {
        Prompts::failed("Couldn't use that file", error);
        return;
    }
    Prompts::inform(core::HostTransferText::imported(counts.added, counts.skipped));
}

void HostTransferUI::scan(AppState& app)
{
    const bool camera = CameraScan::available();
    std::vector<std::string> buttons{"Choose an image file\u2026", "Use the clipboard"};
    if (camera)
        buttons.push_back("Use the camera\u2026");
    buttons.push_back("Cancel");
    const auto choice = Prompts::choose(
        "Scan a host QR code",
        std::string("Read the code from a picture file, from a picture copied to the clipboard (for example a screenshot)")
            + (camera ? ", or with this computer's camera." : "."),
        buttons);
    if (choice == 0u) {
        const auto path = FilePanels::open({"Choose a picture of the QR code", {"png", "jpg", "jpeg", "gif", "bmp", "webp"}});
        if (!path)
            return;
        const transfer::HostQr::PictureLoader load = transfer::HostQr::pictureLoader();
        importPicture(app, load ? PictureDecode([load, path = path->string()] { return load(path); }) : nullptr,
                      "Couldn't open that picture.");
    } else if (choice == 1u) {
        std::function<PictureDecode()> reader;
        {
            std::lock_guard lock(clipboardLock);
            reader = clipboardPicture;
        }
        importPicture(app, reader ? reader() : nullptr, "There is no picture on the clipboard.");
    } else if (camera && choice == 2u) {
        if (!CameraScan::available())
            return;
        auto source = CameraSources::make();
        if (!source)
            return;
        auto scan = CameraScan::make(source);
        const std::weak_ptr<AppState> weak = app.weak_from_this();
        auto found = [weak](const std::string& text) {
            auto self = weak.lock();
            if (!self)
                return;
            self->sheet.set(std::nullopt);
            importText(*self, text);
        };
        auto cancel = [weak, held = std::weak_ptr<CameraScan>(scan)] {
            if (auto running = held.lock())
                running->stop();
            if (auto self = weak.lock())
                self->sheet.set(std::nullopt);
        };
        app.sheet.set(AppSheet(CameraScanView::sheet(std::move(source), std::move(scan), std::move(found), std::move(cancel))));
    }
}

void HostTransferUI::showQr(AppState& app, const std::vector<data::ClientRow>& clients, const std::string& title)
{
    const auto workspace = app.workspace.get();
    if (!workspace)
        return;
    const auto entries = workspace->toHostEntries(clients);
    if (entries.empty()) {
        Prompts::inform("There are no hosts to show.");
        return;
    }
    const auto plan = core::HostQrPlan::pages(entries);
    std::vector<transfer::HostQrBitmap> pictures;
    for (const auto& code : plan.codes)
        if (auto picture = transfer::HostQr::image(code, qrScale))
            pictures.push_back(std::move(*picture));
    if (pictures.empty() || pictures.size() < plan.codes.size()) {
        Prompts::inform("That's too much for a QR code (" + std::to_string(entries.size())
                        + " hosts). Show fewer hosts, or use Export to a file.");
        return;
    }
    auto close = [weak = app.weak_from_this()] {
        if (auto self = weak.lock())
            self->sheet.set(std::nullopt);
    };
    app.sheet.set(AppSheet(QrDialog::sheet(title, std::move(pictures), plan.counts, plan.left, std::move(close))));
}

namespace {

std::vector<data::ClientRow> folderClients(const AppState& app, const data::Folder& folder)
{
    std::vector<data::ClientRow> out;
    for (const auto& client : allClients(app))
        if (client.folderId == folder.id)
            out.push_back(client);
    return out;
}

} // namespace

void HostTransferUI::showQrFor(AppState& app, const data::Folder& folder)
{
    showQr(app, folderClients(app, folder), folder.name);
}

void HostTransferUI::exportHostsIn(AppState& app, const data::Folder& folder)
{
    exportHosts(app, folderClients(app, folder), folder.name);
}

std::vector<HostTransferUI::MenuEntry> HostTransferUI::moveHostsMenu(AppState& app)
{
    const std::weak_ptr<AppState> weak = app.weak_from_this();
    const auto with = [weak](std::function<void(AppState&)> run) {
        return [weak, run] {
            if (auto self = weak.lock())
                run(*self);
        };
    };
    return {{"Export hosts to a file\u2026", with([](AppState& a) { exportHosts(a, allClients(a), "ostrel-hosts"); })},
            {"Import hosts from a file\u2026", with([](AppState& a) { importFile(a); })},
            {"Show QR code\u2026", with([](AppState& a) { showQr(a, allClients(a), "All hosts"); })},
            {"Scan QR code\u2026", with([](AppState& a) { scan(a); })}};
}

std::vector<HostTransferUI::MenuEntry> HostTransferUI::transferPageMenu(AppState& app)
{
    auto entries = moveHostsMenu(app);
    entries[0].title = "Export all hosts to a file\u2026";
    entries[2].title = "Show a QR code for all hosts\u2026";
    entries[3].title = "Scan a QR code from a picture\u2026";
    entries.insert(entries.begin() + 2, MenuEntry{"", nullptr});
    return entries;
}

} // namespace ostrel::app

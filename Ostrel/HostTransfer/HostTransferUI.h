#pragma once
// The flows that move saved hosts in and out of the open vault without a secret: export to a
// host-list file, import from one or from any host-list text, scan a QR code from a picture
// file or the clipboard, and show hosts as QR codes. Every outcome is told through Prompts;
// nothing is thrown. The pictures the flows need from the desktop (the clipboard's picture)
// come through a seam the views fill. Main thread.

#include "OstrelData/ClientRows.h"
#include "OstrelTransfer/HostQr.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::app {

class AppState;

namespace HostTransferUI {
    constexpr const char* fileSuffix = ".ostrel-hosts.json";
    constexpr int qrScale = 6;

    void exportHosts(AppState& app, const std::vector<data::ClientRow>& clients, const std::string& suggestedName);
    void importFile(AppState& app);
    void importText(AppState& app, const std::string& text);
    void scan(AppState& app);
    void showQr(AppState& app, const std::vector<data::ClientRow>& clients, const std::string& title);

    // The root state's folder flows: the clients of exactly that folder, in vault order.
    void showQrFor(AppState& app, const data::Folder& folder);
    void exportHostsIn(AppState& app, const data::Folder& folder);

    // The home page's "Move hosts" menu: its four entries.
    struct MenuEntry {
        std::string title;
        std::function<void()> run;
    };
    std::vector<MenuEntry> moveHostsMenu(AppState& app);
    // The Transfer page's variant: other words, a divider (an empty entry) after the second.
    std::vector<MenuEntry> transferPageMenu(AppState& app);

    // A file the person picked, read only when it is a regular file within the limit: a pipe or
    // a device never keeps the flow waiting.
    std::optional<std::string> readPicked(const std::string& path, bool& tooBig);

    // Seam of the views: the picture on the clipboard, if any, as its decoding: the reader is
    // called on the main thread and takes the clipboard's bytes; what it gives back decodes them,
    // off the main thread (it may throw HostQr::PictureTooLarge). Nothing: no picture there.
    using PictureDecode = std::function<std::optional<transfer::HostQrBitmap>()>;
    void setClipboardPicture(std::function<PictureDecode()> reader);
} // namespace HostTransferUI

} // namespace ostrel::app

#pragma once
// Every text of the PC-to-PC vault copy's dialogs and models, and the four builders.

#include "OstrelPairing/TransferRecords.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::core {

namespace PcTransferWords {
    inline constexpr std::string_view originTitle = "Copy your vault to another PC";
    inline constexpr std::string_view destinationTitle = "Copy a vault from another PC";
    inline constexpr std::string_view originButton = "Copy this vault to another PC\u2026";
    inline constexpr std::string_view originCardTitle = "MOVE TO ANOTHER PC";
    inline constexpr std::string_view originCardNote =
        "Copy this vault to your other computer, without a backup file. You type an 8-character PIN there, and you "
        "click Allow here. Both computers must be on the same network (or the same VPN) and signed in to the same "
        "Ostrel account. Your vault stays here; the other computer gets a copy.";
    inline constexpr std::string_view originIntro =
        "On the other PC, sign in to the same account, choose to copy the vault from another PC, and type this PIN "
        "there.";
    inline constexpr std::string_view originWaiting = "Ostrel is waiting for the other PC.";
    // Names a question Linux never asks; kept with the texts, and no dialog shows it here.
    inline constexpr std::string_view localNetworkTip =
        "macOS may ask whether Ostrel can find devices on your local network: choose Allow. Without it, the two "
        "computers can't see each other.";
    inline constexpr std::string_view originAskNote =
        "Allow it only if this is your own PC. Your vault stays here; the other PC gets a copy. Choose Cancel if you "
        "don't know this PC.";
    inline constexpr std::string_view originSending = "Sending a copy\u2026";
    inline constexpr std::string_view originDeclined = "The copy was not allowed, so nothing was sent.";
    inline constexpr std::string_view originFailed =
        "The copy didn't finish, so the other PC kept nothing. Check that both PCs stay on the network, and try "
        "again. If the PCs can't reach each other, use a backup and restore instead (Settings, Backup).";
    inline constexpr std::string_view originCouldNotStart =
        "Ostrel couldn't start waiting for the other PC. Check that this computer is on a network, and that nothing "
        "blocks Ostrel. If the PCs can't reach each other, use a backup and restore instead (Settings, Backup).";
    inline constexpr std::string_view destinationIntro =
        "On the other PC, sign in to the same account, open Ostrel, and choose to copy its vault to another PC. It "
        "shows an 8-character PIN for 30 seconds. Pick that PC here and type the PIN.";
    inline constexpr std::string_view foundHeader = "PCs found on your network";
    inline constexpr std::string_view nonePlaceholder =
        "Looking for PCs on your network\u2026 None yet. Start the copy on the other PC, then this list fills in.";
    inline constexpr std::string_view addressLabel = "Type an address";
    inline constexpr std::string_view addressHelp =
        "For a PC that isn't listed, for example over a VPN such as Tailscale: its name or address, like 100.64.1.2 "
        "or office-pc.";
    inline constexpr std::string_view pinLabel = "PIN (8 letters and numbers)";
    inline constexpr std::string_view badAddress =
        "That address doesn't look right. Use a name or an address like 100.64.1.2.";
    inline constexpr std::string_view pickOne = "Pick a PC from the list, or type its address.";
    inline constexpr std::string_view startButton = "Copy the vault";

    // "PC <name> at <address> wants a copy of your vault", no full stop.
    std::string ask(std::string_view name, std::string_view address);
    std::string done(std::string_view on);
    // "" at 0 or less, "1 second left" up to 1000 ms, else the seconds rounded up.
    std::string seconds(int64_t leftMs);
    // The progress line of a phase; while copying, the share done when the total is known.
    std::string progress(const pairing::TransferProgress& progress);
} // namespace PcTransferWords

} // namespace ostrel::core

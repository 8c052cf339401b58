#pragma once
// Spreads a list of exported hosts over QR pages (runs of consecutive hosts, each page filled
// until the next host would overflow its code), and the sentences the host export and import
// dialogs show. Pure functions.

#include "OstrelTransfer/HostCodec.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::core {

namespace HostQrPlan {
    struct Pages {
        std::vector<std::string> codes;
        std::vector<int64_t> counts;
        std::vector<std::string> left;   // names of hosts that fit no code even alone
        bool operator==(const Pages&) const = default;
    };
    Pages pages(const std::vector<transfer::HostEntry>& entries);
} // namespace HostQrPlan

namespace HostTransferText {
    std::string exported(int64_t count, const std::string& path);
    std::string importQuestion(const transfer::HostParseResult& parsed);
    std::string imported(int64_t added, int64_t skipped);
    std::string qrCaption(int64_t count);
} // namespace HostTransferText

} // namespace ostrel::core

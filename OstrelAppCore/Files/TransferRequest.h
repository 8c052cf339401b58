#pragma once
// The preset the transfer page opens with, and the start folders of its two panes.

#include "OstrelData/Guid.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::core {

struct TransferRequest {
    std::optional<data::Guid> leftClient;    // absent: this computer
    std::optional<std::string> leftPath;
    std::optional<std::string> rightPath;    // the right pane is always this computer
    std::optional<std::string> pattern;      // names to pre-select in the left pane

    bool operator==(const TransferRequest&) const = default;
};

namespace TransferPaths {
    // The environment in its own order (longer names are substituted first).
    using Environment = std::vector<std::pair<std::string, std::string>>;
    // An absolute folder that exists when this returns (made with its parents), or absent.
    std::optional<std::string> localStart(const std::optional<std::string>& typed, const Environment& environment,
                                          const std::string& home);
    std::optional<std::string> remoteStart(const std::optional<std::string>& typed, const std::string& home);
    // This process's environment, for localStart.
    Environment processEnvironment();
} // namespace TransferPaths

} // namespace ostrel::core

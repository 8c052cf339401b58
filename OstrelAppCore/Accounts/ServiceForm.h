#pragma once
// The rules of a service login's values against its catalogue row: what is needed, what is
// malformed, and the warnings (a token of another service, a key with more power than
// needed, a key of the other mode) that a second press lets pass.

#include "OstrelData/ServiceKinds.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::core {

namespace ServiceForm {
    inline constexpr const char* wrongService = "service";
    inline constexpr const char* powerful = "power";
    inline constexpr const char* wrongMode = "mode";

    struct Outcome {
        std::optional<std::string> error;
        std::optional<std::string> errorField;
        std::optional<std::string> warning;
        std::vector<std::string> warningKinds;
        std::optional<std::vector<std::pair<std::string, std::string>>> env;
        std::optional<std::string> mode;
    };

    // `typed` and `saved` are keyed by variable name; kinds in `warned` were shown already.
    Outcome evaluate(const data::ServiceKind& kind, const std::map<std::string, std::string>& typed,
                     const std::map<std::string, std::string>& saved, const std::optional<std::string>& mode,
                     const std::set<std::string>& warned);
} // namespace ServiceForm

namespace KeyFile {
    inline constexpr size_t Limit = 65536;
    struct Loaded {
        std::optional<std::string> text;
        std::optional<std::string> error;
    };
    // Regular files only, at most Limit bytes read: a FIFO or a device never blocks.
    Loaded load(const std::string& path, const std::optional<std::string>& kind);
} // namespace KeyFile

namespace TokenCheck {
    // No service has a built-in web check in this build.
    bool hasWebCheck(std::string_view service);
} // namespace TokenCheck

} // namespace ostrel::core

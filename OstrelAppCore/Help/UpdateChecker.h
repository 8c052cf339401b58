#pragma once
// Whether a newer release exists, from a small release manifest on the product's web site.
// Everything here is quiet: any failure means no update was found.

#include "OstrelData/Timestamp.h"
#include "OstrelPlatform/Bytes.h"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {
class Http;
}

namespace ostrel::core {

class AppVersion {
public:
    // Two to four dot-separated runs of ASCII digits, blanks and tabs around allowed.
    static std::optional<AppVersion> parse(std::string_view text);

    const std::vector<int64_t>& parts() const { return m_parts; }
    std::string description() const;        // every part
    std::string shortText() const;          // the first three parts at most

    bool operator==(const AppVersion&) const = default;
    // Position by position over four places, a missing part counting as -1.
    std::weak_ordering operator<=>(const AppVersion& other) const;

private:
    explicit AppVersion(std::vector<int64_t> parts) : m_parts(std::move(parts)) {}
    std::vector<int64_t> m_parts;
};

struct UpdateInfo {
    AppVersion version;
    std::string url;                        // the https download page the manifest names
    std::string notes;                      // at most 300 characters
    std::optional<data::Timestamp> released;
    bool operator==(const UpdateInfo&) const = default;
};

namespace UpdateChecker {
    // The manifest on the product's web site `site` (a host name).
    std::string defaultManifestURL(std::string_view site);
    inline constexpr size_t ManifestLimit = 20000;

    std::optional<UpdateInfo> parse(ByteView manifest, const AppVersion& current, std::string_view platform);
    // Blocking; at most 6 seconds with the default client. `http` none: a fresh client.
    std::optional<UpdateInfo> check(const AppVersion& current, const std::string& manifestURL,
                                    platform::Http* http = nullptr);
} // namespace UpdateChecker

} // namespace ostrel::core

#pragma once
// The guide's native-messaging host as the browsers see it: its fixed name, the extensions
// allowed to start it, the two browser families it registers with (Chromium and Firefox, at
// their per-user Linux folders), and writing, checking and removing the host manifests. Only
// the person's own files are touched; nothing is kept in memory.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

namespace GuideSettings {
    inline constexpr const char* hostName = "ostrel.guide";
    inline constexpr const char* manifestFile = "ostrel.guide.json";
    // Derived from resources/guide-extension-key.pem as Chromium derives ids: the first 32 hex
    // digits of SHA-256 of the DER public key, written with the letters a to p.
    inline constexpr const char* chromiumExtensionId = "icifjmpfgfjgacnhkpkmlhjefephbfej";
    inline constexpr const char* firefoxExtensionId = "guide@ostrel.invalid";

    // The Chromium origin of our extension, then its Firefox id.
    const std::vector<std::string>& allowedOrigins();
    // "chrome-extension://" + 32 letters a to p + "/".
    bool isValidOrigin(std::string_view origin);
    // A Firefox extension id in the e-mail form ("name@domain").
    bool isValidFirefoxId(std::string_view id);
    // The origin passes its form's rule and is one of `allowed`.
    bool allows(const std::vector<std::string>& allowed, const std::optional<std::string>& origin);
} // namespace GuideSettings

enum class GuideBrowser { Chromium, Firefox };

namespace GuideBrowsers {
    const std::vector<GuideBrowser>& all();
    std::string rawValue(GuideBrowser browser);
    std::optional<GuideBrowser> fromRawValue(std::string_view raw);
    std::string name(GuideBrowser browser);
    // The desktop-file ids that open the browser, the preferred first.
    std::vector<std::string> desktopIds(GuideBrowser browser);
} // namespace GuideBrowsers

class HostRegistration {
public:
    enum class Outcome { Registered, Removed, NoExtensionConfigured, NoBrowser, Failed };
    struct Result {
        Outcome outcome;
        std::vector<GuideBrowser> browsers = {};
        std::optional<std::string> error = {};
        bool operator==(const Result&) const = default;
    };
    using Origins = std::function<std::vector<std::string>()>;

    // `configHome` is where Chromium keeps its folder ($XDG_CONFIG_HOME); none: home/.config.
    HostRegistration(std::string home, std::string exePath, Origins origins = {},
                     std::optional<std::string> configHome = std::nullopt);
    // This user's home, $XDG_CONFIG_HOME and the running executable from /proc/self/exe.
    static HostRegistration forThisUser();

    const std::string& home() const { return m_home; }
    const std::string& exePath() const { return m_exePath; }

    std::string profileFolder(GuideBrowser browser) const;
    std::string manifestFolder(GuideBrowser browser) const;
    std::string manifestPath(GuideBrowser browser) const;
    // A folder (not a plain file) at the browser's profile folder.
    bool isPresent(GuideBrowser browser) const;
    std::vector<GuideBrowser> presentBrowsers() const;
    // Browsers, present or not, whose manifest holds exactly the expected bytes.
    std::vector<GuideBrowser> registeredBrowsers() const;
    bool isRegistered() const;
    // The manifest this registration writes for the browser; none without an allowed entry.
    std::optional<std::string> expectedManifest(GuideBrowser browser) const;

    Result registerHost() const;
    Result unregisterHost() const;

    // The line the command-line switches print for a result.
    static std::string report(const Result& result);
    // The manifest text for a browser family: sorted keys, two-space indent, no final newline.
    static std::optional<std::string> manifest(GuideBrowser browser, std::string_view exe,
                                               const std::vector<std::string>& allowed);

private:
    std::string m_home;
    std::string m_exePath;
    Origins m_origins;
    std::string m_configHome;
};

} // namespace ostrel::core

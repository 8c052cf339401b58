#include "OstrelAppCore/Guide/HostRegistration.h"

#include "OstrelAI/Json/JSON.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Regex.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <cerrno>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::core {

namespace fs = std::filesystem;

namespace {

constexpr size_t MaxManifestBytes = 1 << 20;

constexpr const char* description = "Ostrel: guides a person to the page where a token is made. It never carries a token.";

std::string join(const std::string& base, std::string_view relative)
{
    fs::path path(base);
    size_t from = 0;
    while (from <= relative.size()) {
        const size_t slash = relative.find('/', from);
        const std::string_view part = relative.substr(from, slash == std::string_view::npos ? relative.npos : slash - from);
        if (!part.empty())
            path /= std::string(part);
        if (slash == std::string_view::npos)
            break;
        from = slash + 1;
    }
    return path.string();
}

bool acceptedBy(GuideBrowser browser, std::string_view entry)
{
    return browser == GuideBrowser::Chromium ? GuideSettings::isValidOrigin(entry) : GuideSettings::isValidFirefoxId(entry);
}

std::optional<std::string> readWhole(const std::string& path)
{
    try {
        // The browsers' folders are theirs: whatever is at the manifest's path is read with care.
        auto bytes = platform::Files::readOutside(path, MaxManifestBytes);
        if (!bytes)
            return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    } catch (const std::exception&) {
        return std::nullopt;   // an unreadable manifest counts as missing
    }
}

// What registering finds at a manifest's path: nothing, the text of a regular file there, or,
// for anything it cannot read as one (a link, a FIFO, a folder, a file too large or unreadable),
// a sentence naming the path, which registering then leaves alone.
struct AtManifestPath {
    std::optional<std::string> text;
    std::optional<std::string> refusal;
};

AtManifestPath atManifestPath(const std::string& path)
{
    const std::string advice = " Remove it, then register again.";
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return {};
        return {std::nullopt, "Ostrel couldn't read " + path + ", so it left it alone." + advice};
    }
    if (!S_ISREG(info.st_mode))
        return {std::nullopt, path + " isn't a regular file, so Ostrel left it alone." + advice};
    try {
        auto bytes = platform::Files::readOutside(path, MaxManifestBytes);
        if (!bytes)
            return {};
        return {std::string(bytes->begin(), bytes->end()), std::nullopt};
    } catch (const platform::FileError& error) {
        return {std::nullopt, std::string(error.what()) + advice};
    }
}

// Makes the browser's manifest folder; a sentence naming it when that cannot be done.
std::optional<std::string> makeFolder(const std::string& folder)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (!error)
        return std::nullopt;
    if (error == std::errc::not_a_directory || error == std::errc::file_exists)
        return "Ostrel couldn't make the folder " + folder + ", as a file is in its place or in the way. Move that "
               "file away, then register again.";
    return "Ostrel couldn't make the folder " + folder + " (" + error.message() + ").";
}

std::string names(const std::vector<GuideBrowser>& browsers)
{
    std::string out;
    for (const auto browser : browsers)
        out += (out.empty() ? "" : ", ") + GuideBrowsers::name(browser);
    return out;
}

} // namespace

const std::vector<std::string>& GuideSettings::allowedOrigins()
{
    static const std::vector<std::string> list = {"chrome-extension://" + std::string(chromiumExtensionId) + "/",
                                                  firefoxExtensionId};
    return list;
}

bool GuideSettings::isValidOrigin(std::string_view origin)
{
    static const platform::Regex rule("^chrome-extension://[a-p]{32}/$");
    return rule.matches(origin);
}

bool GuideSettings::isValidFirefoxId(std::string_view id)
{
    static const platform::Regex rule("^[A-Za-z0-9._+-]{1,80}@[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)*$");
    return rule.matches(id);
}

bool GuideSettings::allows(const std::vector<std::string>& allowed, const std::optional<std::string>& origin)
{
    if (!origin || allowed.empty())
        return false;
    if (!isValidOrigin(*origin) && !isValidFirefoxId(*origin))
        return false;
    return std::find(allowed.begin(), allowed.end(), *origin) != allowed.end();
}

const std::vector<GuideBrowser>& GuideBrowsers::all()
{
    static const std::vector<GuideBrowser> list = {GuideBrowser::Chromium, GuideBrowser::Firefox};
    return list;
}

std::string GuideBrowsers::rawValue(GuideBrowser browser)
{
    return browser == GuideBrowser::Chromium ? "chromium" : "firefox";
}

std::optional<GuideBrowser> GuideBrowsers::fromRawValue(std::string_view raw)
{
    if (raw == "chromium")
        return GuideBrowser::Chromium;
    if (raw == "firefox")
        return GuideBrowser::Firefox;
    return std::nullopt;
}

std::string GuideBrowsers::name(GuideBrowser browser)
{
    return browser == GuideBrowser::Chromium ? "Chromium" : "Firefox";
}

std::vector<std::string> GuideBrowsers::desktopIds(GuideBrowser browser)
{
    if (browser == GuideBrowser::Chromium)
        return {"chromium.desktop"};
    return {"firefox-esr.desktop", "firefox.desktop"};
}

HostRegistration::HostRegistration(std::string home, std::string exePath, Origins origins,
                                   std::optional<std::string> configHome)
    : m_home(std::move(home)), m_exePath(std::move(exePath)), m_origins(std::move(origins)),
      m_configHome(configHome ? std::move(*configHome) : join(m_home, ".config"))
{
    if (!m_origins)
        m_origins = [] { return GuideSettings::allowedOrigins(); };
}

HostRegistration HostRegistration::forThisUser()
{
    std::string home;
    if (const char* env = std::getenv("HOME"); env != nullptr && *env == '/')
        home = env;
    else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        home = entry->pw_dir;
    std::optional<std::string> configHome;
    if (const char* env = std::getenv("XDG_CONFIG_HOME"); env != nullptr && *env == '/')
        configHome = env;
    // argv[0] is often a bare name on Linux, which would refuse every registration.
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    return HostRegistration(home, error ? std::string() : exe.string(), {}, configHome);
}

std::string HostRegistration::profileFolder(GuideBrowser browser) const
{
    return browser == GuideBrowser::Chromium ? join(m_configHome, "chromium") : join(m_home, ".mozilla/firefox");
}

std::string HostRegistration::manifestFolder(GuideBrowser browser) const
{
    return browser == GuideBrowser::Chromium ? join(profileFolder(browser), "NativeMessagingHosts")
                                             : join(m_home, ".mozilla/native-messaging-hosts");
}

std::string HostRegistration::manifestPath(GuideBrowser browser) const
{
    return join(manifestFolder(browser), GuideSettings::manifestFile);
}

bool HostRegistration::isPresent(GuideBrowser browser) const
{
    std::error_code error;
    return fs::is_directory(profileFolder(browser), error);
}

std::vector<GuideBrowser> HostRegistration::presentBrowsers() const
{
    std::vector<GuideBrowser> out;
    for (const auto browser : GuideBrowsers::all())
        if (isPresent(browser))
            out.push_back(browser);
    return out;
}

std::optional<std::string> HostRegistration::expectedManifest(GuideBrowser browser) const
{
    std::vector<std::string> kept;
    for (auto& entry : m_origins())
        if (acceptedBy(browser, entry) && std::find(kept.begin(), kept.end(), entry) == kept.end())
            kept.push_back(std::move(entry));
    return manifest(browser, m_exePath, kept);
}

std::vector<GuideBrowser> HostRegistration::registeredBrowsers() const
{
    std::vector<GuideBrowser> out;
    for (const auto browser : GuideBrowsers::all()) {
        const auto expected = expectedManifest(browser);
        if (expected && readWhole(manifestPath(browser)) == expected)
            out.push_back(browser);
    }
    return out;
}

bool HostRegistration::isRegistered() const
{
    const auto present = presentBrowsers();
    const auto registered = registeredBrowsers();
    return !present.empty() && std::all_of(present.begin(), present.end(), [&](GuideBrowser b) {
        return std::find(registered.begin(), registered.end(), b) != registered.end();
    });
}

HostRegistration::Result HostRegistration::registerHost() const
{
    if (std::none_of(GuideBrowsers::all().begin(), GuideBrowsers::all().end(),
                     [&](GuideBrowser b) { return expectedManifest(b).has_value(); }))
        return {Outcome::NoExtensionConfigured};
    if (!m_exePath.starts_with('/'))
        return {Outcome::Failed, {}, "the program's address is not an absolute path"};
    std::vector<GuideBrowser> registered;
    for (const auto browser : presentBrowsers()) {
        const auto expected = expectedManifest(browser);
        if (!expected)
            continue;
        if (const auto problem = makeFolder(manifestFolder(browser)))
            return {Outcome::Failed, {}, *problem};
        const std::string path = manifestPath(browser);
        const AtManifestPath existing = atManifestPath(path);
        if (existing.refusal)
            return {Outcome::Failed, {}, *existing.refusal};
        // Same bytes: left alone, so its modification time stays.
        if (existing.text != expected) {
            try {
                platform::Files::writeAtomic(path, std::string_view(*expected), 0644);
            } catch (const std::exception& failure) {
                return {Outcome::Failed, {}, failure.what()};
            }
        }
        registered.push_back(browser);
    }
    if (registered.empty())
        return {Outcome::NoBrowser};
    return {Outcome::Registered, registered};
}

HostRegistration::Result HostRegistration::unregisterHost() const
{
    std::vector<GuideBrowser> removed;
    for (const auto browser : GuideBrowsers::all()) {
        const std::string path = manifestPath(browser);
        const auto text = readWhole(path);
        if (!text)
            continue;
        const auto parsed = ai::JSON::parse(*text);
        if (!parsed || !parsed->isObject() || parsed->get("name").str() != std::string(GuideSettings::hostName))
            continue;   // not ours: another host's manifest at this name stays
        std::error_code error;
        if (!fs::remove(path, error) && error)
            return {Outcome::Failed, {}, error.message()};
        removed.push_back(browser);
    }
    return {Outcome::Removed, removed};
}

std::string HostRegistration::report(const Result& result)
{
    switch (result.outcome) {
    case Outcome::Registered:
        return "Registered for " + names(result.browsers) + ".";
    case Outcome::Removed:
        return result.browsers.empty() ? "Nothing was registered." : "Removed from " + names(result.browsers) + ".";
    case Outcome::NoExtensionConfigured:
        return "No browser extension is allowed yet, so nothing was written.";
    case Outcome::NoBrowser:
        return "Chromium and Firefox have not been used on this computer, so nothing was written.";
    case Outcome::Failed:
        return "Failed: " + result.error.value_or("unknown reason");
    }
    return {};
}

std::optional<std::string> HostRegistration::manifest(GuideBrowser browser, std::string_view exe,
                                                      const std::vector<std::string>& allowed)
{
    std::vector<std::string> kept;
    for (const auto& entry : allowed)
        if (acceptedBy(browser, entry))
            kept.push_back(entry);
    if (kept.empty())
        return std::nullopt;
    const char* listKey = browser == GuideBrowser::Chromium ? "allowed_origins" : "allowed_extensions";
    std::string out = "{\n  \"" + std::string(listKey) + "\" : [\n";
    for (size_t i = 0; i < kept.size(); ++i)
        out += "    " + ai::JSON::quote(kept[i]) + (i + 1 < kept.size() ? ",\n" : "\n");
    out += "  ],\n";
    out += "  \"description\" : " + ai::JSON::quote(description) + ",\n";
    out += "  \"name\" : " + ai::JSON::quote(GuideSettings::hostName) + ",\n";
    out += "  \"path\" : " + ai::JSON::quote(exe) + ",\n";
    out += "  \"type\" : \"stdio\"\n}";
    return out;
}

} // namespace ostrel::core

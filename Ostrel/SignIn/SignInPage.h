#pragma once
// The browser's way in to a sign-in. The provider's address carries the sign-in's state and
// PKCE challenge, and a program's command line is open to every account on this computer
// (/proc), so the browser is started with the address of a small page instead: written 0600
// under a random name in the private temporary folder, it sends the browser on to the
// provider (a sandboxed browser's own private folder where it could not read that one). The page
// goes when this object does, once the sign-in has ended.

#include <filesystem>
#include <optional>
#include <string>

namespace ostrel::app {

class SignInPage {
public:
    // Writes the page that forwards to `address` in `folder` (privateTemp() when none);
    // FileError when it cannot.
    explicit SignInPage(const std::string& address, std::optional<std::filesystem::path> folder = std::nullopt);
    // Where the browser of desktop file `browserId` can read the page: one in a Snap or Flatpak
    // sandbox may not open the private temporary folder, only a private folder of its own (a
    // snap's runtime folder, a flatpak's data folder), used when it is there and private; any
    // other browser, privateTemp().
    static std::filesystem::path folderFor(const std::optional<std::string>& browserId);
    ~SignInPage();
    SignInPage(const SignInPage&) = delete;
    SignInPage& operator=(const SignInPage&) = delete;

    const std::filesystem::path& file() const { return m_file; }
    // "file://" and the page's path: all the browser's command line shows.
    std::string fileAddress() const;

    // The page's text: a refresh to `address` and a link to it for a browser that refuses one.
    static std::string html(const std::string& address);

private:
    std::filesystem::path m_file;
};

} // namespace ostrel::app

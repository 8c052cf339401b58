#include "Ostrel/SignIn/SignInPage.h"

#include "OstrelData/Guid.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace ostrel::app {

namespace {

std::string escaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

std::string SignInPage::html(const std::string& address)
{
    const std::string target = escaped(address);
    return "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
           "<meta http-equiv=\"refresh\" content=\"0;url="
        + target + "\"><title>Signing in to Ostrel</title></head><body><p><a href=\"" + target
        + "\">Continue to sign in</a></p></body></html>";
}

std::filesystem::path SignInPage::folderFor(const std::optional<std::string>& browserId)
{
    const auto isPrivate = [](const std::filesystem::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
            && (info.st_mode & 077) == 0;
    };
    if (browserId && browserId->ends_with(".desktop")) {
        const std::string name = browserId->substr(0, browserId->size() - 8);
        const bool plain = !name.empty() && name.front() != '.' && name.find('/') == std::string::npos
            && name.find("..") == std::string::npos;
        // A snap's desktop file is "<snap>_<app>.desktop"; its runtime folder is snap.<snap>.
        const size_t cut = name.find('_');
        if (plain && cut != std::string::npos && cut > 0)
            if (const auto runtime = platform::Paths::runtimeFolder())
                if (const auto own = *runtime / ("snap." + name.substr(0, cut)); isPrivate(own))
                    return own;
        // A flatpak's is its application id, and it reads its own ~/.var/app/<id>.
        if (plain && std::count(name.begin(), name.end(), '.') >= 2)
            if (const auto own = platform::Paths::home() / ".var/app" / name; isPrivate(own))
                return own;
    }
    return platform::Paths::privateTemp();
}

SignInPage::SignInPage(const std::string& address, std::optional<std::filesystem::path> folder)
{
    const auto name = "ostrel-sign-in-" + platform::Text::asciiLowercased(data::Guid::random().description()) + ".html";
    m_file = (folder ? *folder : platform::Paths::privateTemp()) / name;
    // A new file of our own: never one that is there already, nor through a link.
    const int fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw platform::FileError("Ostrel couldn't prepare the sign-in for your browser.");
    const bool written = platform::Files::writeAll(fd, std::string_view(html(address)));
    ::close(fd);
    if (!written) {
        ::unlink(m_file.c_str());
        throw platform::FileError("Ostrel couldn't prepare the sign-in for your browser.");
    }
}

SignInPage::~SignInPage()
{
    ::unlink(m_file.c_str());
}

std::string SignInPage::fileAddress() const
{
    std::string address = "file://";
    for (const char c : m_file.string()) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            address += c;
            continue;
        }
        static constexpr char Hex[] = "0123456789ABCDEF";
        address += '%';
        address += Hex[byte >> 4];
        address += Hex[byte & 15];
    }
    return address;
}

} // namespace ostrel::app

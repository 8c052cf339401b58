#include "Ostrel/SignIn/SignInPage.h"

#include "OstrelData/Guid.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Text.h"

#include <fcntl.h>
#include <unistd.h>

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

SignInPage::SignInPage(const std::string& address)
{
    const auto name = "ostrel-sign-in-" + platform::Text::asciiLowercased(data::Guid::random().description()) + ".html";
    m_file = platform::Paths::privateTemp() / name;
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

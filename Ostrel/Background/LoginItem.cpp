#include "Ostrel/Background/LoginItem.h"

#include "OstrelAppCore/Demo/DemoIdentity.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Product.h"

#include <system_error>

namespace ostrel::app {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> runningProgram()
{
    std::error_code error;
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error || program.empty())
        return std::nullopt;
    return program;
}

// Desktop entry Exec values quote arguments with double quotes and escape ", `, $ and \.
std::string quoted(const std::string& argument)
{
    std::string out = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

fs::path LoginItem::entryPath()
{
    return platform::Paths::configHome() / "autostart" / (std::string(product::applicationId) + ".desktop");
}

bool LoginItem::available()
{
    // The demo leaves nothing behind, and a login item would outlive it.
    return !core::DemoIdentity::isDemo() && runningProgram().has_value();
}

bool LoginItem::isOn()
{
    std::error_code ignored;
    return fs::exists(entryPath(), ignored);
}

std::optional<std::string> LoginItem::set(bool on)
{
    if (core::DemoIdentity::isDemo())
        return "The demo doesn't start at login.";
    return set(on, runningProgram());
}

std::optional<std::string> LoginItem::set(bool on, const std::optional<fs::path>& program)
{
    if (!program)
        return "Start at login needs the installed app.";
    const fs::path entry = entryPath();
    try {
        if (!on) {
            std::error_code error;
            fs::remove(entry, error);
            if (error)
                return "Couldn't change the login item: " + error.message() + ".";
            return std::nullopt;
        }
        platform::Files::ensureFolder(entry.parent_path(), 0700);
        const std::string text = "[Desktop Entry]\n"
                                 "Type=Application\n"
                                 "Name=Ostrel\n"
                                 "Comment=Keeps Ostrel running in the system tray\n"
                                 "Exec=" + quoted(program->string()) + " --background\n"
                                 "Icon=" + std::string(product::applicationId) + "\n"
                                 "Terminal=false\n"
                                 "X-GNOME-Autostart-enabled=true\n";
        platform::Files::writeAtomic(entry, text, 0600);
        return std::nullopt;
    } catch (const std::exception& failure) {
        return std::string("Couldn't change the login item: ") + failure.what();
    }
}

} // namespace ostrel::app

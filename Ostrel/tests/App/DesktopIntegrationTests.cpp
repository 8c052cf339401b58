// What `cmake --install` puts on a Linux desktop: the program, its resources where it looks for
// them, a desktop entry that names the program, the icon and the window class, and the icon in
// every size of the icon theme.

#include "Ostrel/App/AppIcon.h"
#include "OstrelPlatform/Product.h"

#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <QImage>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> desktopEntry(const fs::path& file)
{
    std::map<std::string, std::string> keys;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals != std::string::npos && line.front() != '#')
            keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return keys;
}

} // namespace

TEST(DesktopIntegration, InstallPlacesTheProgramItsEntryAndItsIcons)
{
    ostrel::testsupport::TempDir prefix("ostrel-prefix");
    const auto result = ostrel::testsupport::runCommand("cmake --install "
                                                        + ostrel::testsupport::shellQuote(OSTREL_BUILD_DIR) + " --prefix "
                                                        + ostrel::testsupport::shellQuote(prefix.path().string())
                                                        + " >/dev/null");
    ASSERT_EQ(result.exitCode, 0);
    const fs::path share = prefix.path() / "share";
    const std::string id(ostrel::product::applicationId);

    struct stat info {};
    ASSERT_EQ(::stat((prefix.path() / "bin/ostrel").c_str(), &info), 0);
    EXPECT_TRUE(info.st_mode & S_IXUSR);
    EXPECT_TRUE(fs::is_regular_file(share / "ostrel/help/index.html"));
    EXPECT_TRUE(fs::is_regular_file(share / "ostrel/serial-presets.json"));
    EXPECT_FALSE(fs::exists(share / "ostrel" / (id + ".desktop")));

    const auto entry = desktopEntry(share / "applications" / (id + ".desktop"));
    EXPECT_EQ(entry.at("Type"), "Application");
    EXPECT_EQ(entry.at("Name"), "Ostrel");
    EXPECT_EQ(entry.at("Exec").substr(0, entry.at("Exec").find(' ')), "ostrel");
    EXPECT_EQ(entry.at("Icon"), id);
    EXPECT_NE(entry.at("Categories").find("TerminalEmulator;"), std::string::npos);
    // The window's class is the application's name, which is what the desktop matches.
    EXPECT_EQ(entry.at("StartupWMClass"), std::string(ostrel::product::name));

    for (const int size : ostrel::app::AppIcon::Sizes) {
        SCOPED_TRACE(size);
        const auto name = std::to_string(size) + "x" + std::to_string(size);
        const QImage icon(QString::fromStdString((share / "icons/hicolor" / name / "apps" / (id + ".png")).string()));
        ASSERT_FALSE(icon.isNull());
        EXPECT_EQ(icon.size(), QSize(size, size));
        EXPECT_EQ(icon.pixelColor(size / 2, size / 2).alpha(), 255);   // the picture, not an empty square
    }
    std::ifstream svg(share / "icons/hicolor/scalable/apps" / (id + ".svg"));
    const std::string text{std::istreambuf_iterator<char>(svg), {}};
    EXPECT_EQ(text, ostrel::app::AppIcon::svg());
    EXPECT_EQ(text.rfind("<svg ", 0), 0u);
}

#include "OstrelPlatform/Paths.h"

#include "OstrelPlatform/Files.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <unistd.h>

using namespace ostrel::platform;
namespace fs = std::filesystem;

namespace {

// Sets or clears one variable for a scope (TempHome restores only the ones it sets).
class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<std::string> value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_saved = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable()
    {
        if (m_saved)
            setenv(m_name.c_str(), m_saved->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::optional<std::string> m_saved;
};

fs::path home() { return std::getenv("HOME"); }

} // namespace

TEST(Paths, FoldersFollowXdgAndAreCreatedPrivate)
{
    const auto data = Paths::dataFolder();
    EXPECT_EQ(data, home() / ".local/share/Ostrel");
    EXPECT_EQ(Files::modeOf(data), 0700u);
    EXPECT_EQ(Paths::logsFolder(), home() / ".local/state/Ostrel/logs");
    EXPECT_EQ(Files::modeOf(Paths::logsFolder()), 0700u);
    EXPECT_EQ(Paths::sessionsFolder(), home() / "Documents/Ostrel Sessions");
    EXPECT_TRUE(fs::is_directory(Paths::sessionsFolder()));
    EXPECT_EQ(Paths::configHome(), home() / ".config");

    const auto elsewhere = home() / "elsewhere";
    ScopedVariable data2("XDG_DATA_HOME", elsewhere.string());
    EXPECT_EQ(Paths::dataFolder(), elsewhere / "Ostrel");
    {
        ScopedVariable relative("XDG_DATA_HOME", "relative/path");
        EXPECT_EQ(Paths::dataFolder(), home() / ".local/share/Ostrel") << "relative values are ignored";
    }
    {
        ScopedVariable unset("XDG_STATE_HOME", std::nullopt);
        EXPECT_EQ(Paths::logsFolder(), home() / ".local/state/Ostrel/logs");
    }
}

TEST(Paths, PrivateTempUsesARuntimeFolderThatIsPrivate)
{
    const fs::path runtime = std::getenv("XDG_RUNTIME_DIR");
    Files::setMode(runtime, 0700);
    EXPECT_EQ(Paths::privateTemp(), runtime);

    Files::setMode(runtime, 0755);
    ostrel::testsupport::TempDir tmp;
    ScopedVariable tmpdir("TMPDIR", tmp.path().string());
    EXPECT_EQ(Paths::privateTemp().parent_path(), tmp.path()) << "an open runtime folder is not used";
}

TEST(Paths, PrivateTempUnderSharedTmpIsCheckedEveryTime)
{
    ostrel::testsupport::TempDir tmp;
    Files::setMode(tmp.path(), 01777);
    ScopedVariable tmpdir("TMPDIR", tmp.path().string());
    ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
    const auto expected = tmp.path() / ("ostrel-" + std::to_string(geteuid()));

    const mode_t savedMask = umask(0);
    EXPECT_EQ(Paths::privateTemp(), expected);
    umask(savedMask);
    EXPECT_EQ(Files::modeOf(expected), 0700u);
    EXPECT_EQ(Paths::privateTemp(), expected) << "a second call accepts its own folder";

    Files::setMode(expected, 0755);
    EXPECT_THROW(Paths::privateTemp(), FileError) << "a folder open to others is refused";
    Files::setMode(expected, 0700);
    fs::remove_all(expected);

    // Someone else planted the name as a link to a folder of theirs (or ours): refused.
    const auto target = tmp / "target";
    fs::create_directory(target);
    Files::setMode(target, 0700);
    fs::create_directory_symlink(target, expected);
    EXPECT_THROW(Paths::privateTemp(), FileError);
}

TEST(Paths, PrivateTempRefusesAnotherUsersFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving the folder to another user needs root";
    ostrel::testsupport::TempDir tmp;
    Files::setMode(tmp.path(), 01777);
    ScopedVariable tmpdir("TMPDIR", tmp.path().string());
    ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
    const auto expected = tmp.path() / ("ostrel-" + std::to_string(geteuid()));
    ASSERT_EQ(Paths::privateTemp(), expected);
    ASSERT_EQ(chown(expected.c_str(), 65534, 65534), 0);
    EXPECT_THROW(Paths::privateTemp(), FileError);
}

TEST(Paths, DocumentsFollowTheUserDirsFile)
{
    ScopedVariable named("XDG_DOCUMENTS_DIR", std::nullopt);
    const fs::path dirs = Paths::configHome() / "user-dirs.dirs";
    fs::create_directories(dirs.parent_path());
    struct Case {
        const char* name;
        std::optional<std::string> line;
        fs::path expected;
    };
    const Case cases[] = {
        {"no file", std::nullopt, home() / "Documents"},
        {"relative to home", R"(XDG_DOCUMENTS_DIR="$HOME/Dokumente")", home() / "Dokumente"},
        {"absolute", R"(XDG_DOCUMENTS_DIR="/srv/papers")", "/srv/papers"},
        {"home itself switches it off", R"(XDG_DOCUMENTS_DIR="$HOME/")", home() / "Documents"},
        {"unquoted is not read", "XDG_DOCUMENTS_DIR=$HOME/Papers", home() / "Documents"},
        {"relative is not trusted", R"(XDG_DOCUMENTS_DIR="Papers")", home() / "Documents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dirs);
        if (c.line)
            std::ofstream(dirs) << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                << *c.line << "\n";
        EXPECT_EQ(Paths::documentsFolder(), c.expected);
    }
    std::ofstream(dirs) << R"(XDG_DOCUMENTS_DIR="$HOME/Dokumente")" << "\n";
    EXPECT_EQ(Paths::sessionsFolder(), home() / "Dokumente/Ostrel Sessions");
    const auto fromEnvironment = home() / "from-env";
    ScopedVariable set("XDG_DOCUMENTS_DIR", fromEnvironment.string());
    EXPECT_EQ(Paths::documentsFolder(), fromEnvironment) << "the session's own variable wins";
}

TEST(Paths, DownloadsFollowTheUserDirsFileAsDocumentsDo)
{
    ScopedVariable named("XDG_DOWNLOAD_DIR", std::nullopt);
    const fs::path dirs = Paths::configHome() / "user-dirs.dirs";
    fs::create_directories(dirs.parent_path());
    fs::remove(dirs);
    EXPECT_EQ(Paths::downloadsFolder(), home() / "Downloads");
    std::ofstream(dirs) << R"(XDG_DOCUMENTS_DIR="$HOME/Dokumente")" << "\n" << R"(XDG_DOWNLOAD_DIR="$HOME/Ladungen")" << "\n";
    EXPECT_EQ(Paths::downloadsFolder(), home() / "Ladungen");
    EXPECT_EQ(Paths::documentsFolder(), home() / "Dokumente");
}

TEST(Paths, AConfinedProcessKeepsEveryFolderUnderItsRoot)
{
    ostrel::testsupport::TempDir root;
    Paths::confine(root.path());
    EXPECT_EQ(Paths::dataFolder(), root.path() / "data");
    EXPECT_EQ(Paths::logsFolder(), root.path() / "logs");
    EXPECT_EQ(Paths::sessionsFolder(), root.path() / "Documents/Ostrel Sessions");
    EXPECT_EQ(Paths::configHome(), root.path() / "config");
    EXPECT_EQ(Paths::configFolder(), root.path() / "config/Ostrel");
    Paths::confine(std::nullopt);
    EXPECT_EQ(Paths::dataFolder(), home() / ".local/share/Ostrel");
    EXPECT_EQ(Paths::configFolder(), home() / ".config/Ostrel");
    // Nothing was made in the person's own tree while confined.
    EXPECT_FALSE(fs::exists(home() / "Documents"));
}

TEST(Paths, RuntimeFolderOnlyWhenPrivate)
{
    const fs::path runtime = std::getenv("XDG_RUNTIME_DIR");
    Files::setMode(runtime, 0700);
    EXPECT_EQ(Paths::runtimeFolder(), runtime);
    Files::setMode(runtime, 0755);
    EXPECT_EQ(Paths::runtimeFolder(), std::nullopt);
    Files::setMode(runtime, 0700);
    ScopedVariable unset("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(Paths::runtimeFolder(), std::nullopt);
}

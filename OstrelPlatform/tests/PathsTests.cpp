#include "OstrelPlatform/Paths.h"

#include "OstrelPlatform/Files.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <cstdlib>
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

    if (geteuid() == 0) {
        ASSERT_EQ(chown(expected.c_str(), 65534, 65534), 0);
        EXPECT_THROW(Paths::privateTemp(), FileError) << "another user's folder is refused";
    }
    fs::remove_all(expected);

    // Someone else planted the name as a link to a folder of theirs (or ours): refused.
    const auto target = tmp / "target";
    fs::create_directory(target);
    Files::setMode(target, 0700);
    fs::create_directory_symlink(target, expected);
    EXPECT_THROW(Paths::privateTemp(), FileError);
}

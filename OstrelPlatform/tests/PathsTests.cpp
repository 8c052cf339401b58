#include "OstrelPlatform/Paths.h"

#include "OstrelPlatform/Files.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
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

// Without a runtime folder the private folder lies in the shared /tmp, where any account can
// make a name first: the old fixed name taken by someone else stops nothing, and a folder of
// ours that is opened up, turned into a link or given away is replaced, never refused.
TEST(Paths, PrivateTempUnderSharedTmpHasANameNobodyCanTakeFirst)
{
    ostrel::testsupport::TempDir tmp;
    Files::setMode(tmp.path(), 01777);
    ScopedVariable tmpdir("TMPDIR", tmp.path().string());
    ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
    const std::string prefix = "ostrel-" + std::to_string(geteuid()) + "-";
    // Another account made the fixed name of earlier versions, open to all.
    fs::create_directory(tmp / ("ostrel-" + std::to_string(geteuid())));
    Files::setMode(tmp / ("ostrel-" + std::to_string(geteuid())), 0777);

    const mode_t savedMask = umask(0);
    const fs::path first = Paths::privateTemp();
    umask(savedMask);
    EXPECT_EQ(first.parent_path(), tmp.path());
    EXPECT_TRUE(first.filename().string().starts_with(prefix)) << first;
    EXPECT_GT(first.filename().string().size(), prefix.size() + 5) << "a random part";
    EXPECT_EQ(Files::modeOf(first), 0700u);
    EXPECT_EQ(Paths::privateTemp(), first) << "a second call, or the next run, finds the recorded folder";

    const auto replaced = [&](const char* name, const std::function<void(const fs::path&)>& spoil) {
        SCOPED_TRACE(name);
        const fs::path before = Paths::privateTemp();
        spoil(before);
        const fs::path after = Paths::privateTemp();
        EXPECT_NE(after, before);
        EXPECT_EQ(after.parent_path(), tmp.path());
        EXPECT_EQ(Files::modeOf(after), 0700u);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(after)));
    };
    replaced("opened to others", [](const fs::path& folder) { Files::setMode(folder, 0755); });
    replaced("gone and its name a link", [&](const fs::path& folder) {
        fs::remove_all(folder);
        const auto target = tmp / "target";
        fs::create_directory(target);
        Files::setMode(target, 0700);
        fs::create_directory_symlink(target, folder);
    });
    if (geteuid() == 0)
        replaced("given to another account", [](const fs::path& folder) {
            ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        });
}

// $TMPDIR as people spell it ("/tmp/"): still one folder for the run, found again at each call,
// not a new one each time (files made through one call were looked for in another folder).
TEST(Paths, PrivateTempIsOneFolderHoweverTheTemporaryFolderIsSpelt)
{
    ostrel::testsupport::TempDir tmp;
    Files::setMode(tmp.path(), 01777);
    ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
    for (const std::string& spelling : {tmp.path().string() + "/", tmp.path().string() + "//", tmp.path().string() + "/./"}) {
        SCOPED_TRACE(spelling);
        ScopedVariable tmpdir("TMPDIR", spelling);
        const fs::path first = Paths::privateTemp();
        EXPECT_EQ(first.parent_path(), tmp.path());
        EXPECT_EQ(Paths::privateTemp(), first);
    }
    size_t made = 0;
    for (const auto& entry : fs::directory_iterator(tmp.path()))
        made += entry.path().filename().string().starts_with("ostrel-") ? 1 : 0;
    EXPECT_EQ(made, 1u);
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

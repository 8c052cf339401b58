#include "OstrelPlatform/Files.h"

#include "testsupport/Fifo.h"
#include "testsupport/HostileAnswers.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace ostrel;
using namespace ostrel::platform;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Makes every write past `bytes` fail with EFBIG, as a full disk or quota does midway through
// a file. The limit binds root too, which a read-only folder would not.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_saved{};
    void (*m_oldHandler)(int);
};

} // namespace

TEST(Files, WriteAtomicReplacesWholeWithTheAskedMode)
{
    testsupport::TempDir dir;
    const auto path = dir / "settings.json";
    const mode_t savedMask = umask(077);
    Files::writeAtomic(path, std::string_view("first"), 0644);
    umask(savedMask);
    EXPECT_EQ(Files::readText(path), "first");
    EXPECT_EQ(Files::modeOf(path), 0644u) << "the umask must not narrow the asked mode";

    Files::writeAtomic(path, std::string_view("second, longer"));
    EXPECT_EQ(Files::readText(path), "second, longer");
    EXPECT_EQ(Files::modeOf(path), 0600u);
    Files::writeAtomic(path, Bytes{});
    EXPECT_EQ(Files::read(path), Bytes{});
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"settings.json"}) << "no temporary left";
}

TEST(Files, InterruptedWriteLeavesTheOldFileWhole)
{
    testsupport::TempDir dir;
    const auto path = dir / "vault.db";
    Files::writeAtomic(path, std::string_view("old contents"));
    const std::string big(256 * 1024, 'n');
    {
        FileSizeLimit limit(4096);
        EXPECT_THROW(Files::writeAtomic(path, std::string_view(big)), FileError);
    }
    EXPECT_EQ(Files::readText(path), "old contents");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"vault.db"}) << "the partial temporary is removed";
}

TEST(Files, FailedRenameLeavesTheFolderAsItWas)
{
    testsupport::TempDir dir;
    const auto path = dir / "taken";
    fs::create_directories(path / "inside");
    EXPECT_THROW(Files::writeAtomic(path, std::string_view("x")), FileError);
    EXPECT_TRUE(fs::is_directory(path / "inside"));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"taken"});

    EXPECT_THROW(Files::writeAtomic(dir / "missing" / "file", std::string_view("x")), FileError);
}

TEST(Files, ReadTellsAbsentFromUnreadable)
{
    testsupport::TempDir dir;
    EXPECT_EQ(Files::read(dir / "absent"), std::nullopt);
    EXPECT_EQ(Files::readText(dir / "absent"), std::nullopt);
    EXPECT_EQ(Files::modeOf(dir / "absent"), std::nullopt);
    EXPECT_THROW(Files::read(dir.path()), FileError) << "a folder is not a readable file";

    const std::string large(300 * 1024 + 7, 'z');
    Files::writeAtomic(dir / "large", std::string_view(large));
    EXPECT_EQ(Files::readText(dir / "large"), large);
}

// Another program's file may be anything: only a small regular file is read, and nothing
// that is not one may hold the reader.
TEST(Files, ReadOutsideTakesOnlySmallRegularFiles)
{
    testsupport::TempDir dir;
    EXPECT_EQ(Files::readOutside(dir / "absent", 10), std::nullopt);
    Files::writeAtomic(dir / "ten", std::string_view("0123456789"));
    EXPECT_EQ(Files::readOutsideText(dir / "ten", 10), "0123456789");
    fs::create_symlink(dir / "ten", dir / "link");
    EXPECT_EQ(Files::readOutsideText(dir / "link", 10), "0123456789");
    Files::writeAtomic(dir / "empty", std::string_view());
    EXPECT_EQ(Files::readOutside(dir / "empty", 0), Bytes{});

    const testsupport::Fifo fifo(dir / "fifo");
    fs::create_symlink(fifo.path(), dir / "to-fifo");
    struct Case {
        const char* name;
        fs::path path;
        size_t cap;
        OutsideProblem problem;
    };
    const Case cases[] = {
        {"one byte over the cap", dir / "ten", 9, OutsideProblem::TooLarge},
        {"a folder", dir.path(), 100, OutsideProblem::NotRegular},
        {"a FIFO without a writer", fifo.path(), 100, OutsideProblem::NotRegular},
        {"a link to a FIFO", dir / "to-fifo", 100, OutsideProblem::NotRegular},
        {"a device that never ends", "/dev/zero", 100, OutsideProblem::NotRegular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<OutsideProblem> problem;
        std::string sentence;
        EXPECT_TRUE(fifo.returnsWithin([&] {
            try {
                Files::readOutside(c.path, c.cap);
            } catch (const OutsideFileError& error) {
                problem = error.problem();
                sentence = error.what();
            }
        }));
        EXPECT_EQ(problem, c.problem);
        EXPECT_NE(sentence.find(c.path.string()), std::string::npos) << sentence;
    }
    try {
        Files::readOutside(dir / "ten", 9);
    } catch (const OutsideFileError& error) {
        EXPECT_EQ(std::string(error.what()), (dir / "ten").string() + " is larger than 9 bytes, so Ostrel didn't read it.");
    }
    try {
        Files::readOutside(dir / "ten", 1 << 20);
        Files::writeAtomic(dir / "big", std::string((1 << 20) + 1, 'x'));
        Files::readOutside(dir / "big", 1 << 20);
        ADD_FAILURE() << "read past the cap";
    } catch (const OutsideFileError& error) {
        EXPECT_NE(std::string(error.what()).find("larger than 1 MiB"), std::string::npos) << error.what();
    }
}

// A file that claims far more than the cap (a sparse file costs its maker nothing) is refused on
// its size before any buffer is made for it: every reader of another program's files (keys,
// imports, the AI tools' settings at 256 MiB) would otherwise ask for as much memory as it
// claims.
TEST(Files, ReadOutsideRefusesASparseFileFarOverTheCapWithoutMakingRoomForIt)
{
    testsupport::TempDir dir;
    const fs::path sparse = dir / "sparse";
    Files::writeAtomic(sparse, std::string_view("x"));
    fs::resize_file(sparse, uintmax_t(1) << 30);
    const testsupport::PeakMemory peak;
    std::optional<OutsideProblem> problem;
    try {
        Files::readOutside(sparse, 1 << 20);
    } catch (const OutsideFileError& error) {
        problem = error.problem();
    }
    EXPECT_EQ(problem, OutsideProblem::TooLarge);
    EXPECT_LT(peak.riseBytes(), uint64_t(16) << 20);
}

// A file that steers the program (the backend's settings) is taken only when it and its folder
// belong to this account or the system and no one else can write to them; a link is judged by
// the file it leads to. Every other check of readOutside still holds.
TEST(Files, ReadOwnTakesOnlyFilesThatNoOtherAccountCanChange)
{
    testsupport::TempDir dir;
    Files::writeAtomic(dir / "own", std::string_view("mine"));
    fs::create_symlink(dir / "own", dir / "link");
    EXPECT_EQ(Files::readOwnText(dir / "own", 10), "mine");
    EXPECT_EQ(Files::readOwnText(dir / "link", 10), "mine");
    EXPECT_EQ(Files::readOwnText(dir / "absent", 10), std::nullopt);
    EXPECT_TRUE(Files::isOwnOrSystemFolder(dir.path()));
    EXPECT_TRUE(Files::isOwnOrSystemFolder("/usr"));

    Files::writeAtomic(dir / "open", std::string_view("x"), 0622);
    Files::writeAtomic(dir / "group", std::string_view("x"), 0620);
    fs::create_directory(dir / "shared");
    Files::setMode(dir / "shared", 01777);
    Files::writeAtomic(dir / "shared" / "inside", std::string_view("x"));
    fs::create_symlink(dir / "open", dir / "link-to-open");
    const testsupport::Fifo fifo(dir / "fifo");
    EXPECT_FALSE(Files::isOwnOrSystemFolder(dir / "shared"));
    struct Case {
        const char* name;
        fs::path path;
        OutsideProblem problem;
    };
    std::vector<Case> cases = {
        {"others may write to it", dir / "open", OutsideProblem::OpenToOthers},
        {"its group may write to it", dir / "group", OutsideProblem::OpenToOthers},
        {"a link to a file others may write to", dir / "link-to-open", OutsideProblem::OpenToOthers},
        {"in a folder others may write to", dir / "shared" / "inside", OutsideProblem::OpenToOthers},
        {"a FIFO", fifo.path(), OutsideProblem::NotRegular},
    };
    if (::geteuid() == 0) {
        Files::writeAtomic(dir / "theirs", std::string_view("x"), 0644);
        ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
        cases.push_back({"another account's", dir / "theirs", OutsideProblem::NotOwn});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<OutsideProblem> problem;
        EXPECT_TRUE(fifo.returnsWithin([&] {
            try {
                Files::readOwnText(c.path, 10);
            } catch (const OutsideFileError& error) {
                problem = error.problem();
                EXPECT_NE(std::string(error.what()).find(c.path.parent_path().string()), std::string::npos);
            }
        }));
        EXPECT_EQ(problem, c.problem);
    }
}

// A file that holds more than its size said when it was opened (it grew while it was read;
// the kernel's own files say 0) is read to its end: taken whole up to the cap, refused past it,
// never cut at the cap and taken as whole.
TEST(Files, ReadOutsideRefusesAFileThatGrowsPastTheCapWhileItIsRead)
{
    const fs::path growing = "/proc/version";
    struct stat info {};
    ASSERT_EQ(::stat(growing.c_str(), &info), 0);
    ASSERT_EQ(info.st_size, 0);
    const auto whole = Files::readOutsideText(growing, 1 << 20);
    ASSERT_TRUE(whole);
    ASSERT_GT(whole->size(), 2u);
    EXPECT_EQ(Files::readOutsideText(growing, whole->size()), whole);
    for (const size_t cap : {whole->size() - 1, whole->size() / 2, size_t{1}}) {
        SCOPED_TRACE(cap);
        try {
            const auto cut = Files::readOutside(growing, cap);
            ADD_FAILURE() << "took " << (cut ? cut->size() : 0) << " bytes of " << whole->size();
        } catch (const OutsideFileError& error) {
            EXPECT_EQ(error.problem(), OutsideProblem::TooLarge);
        }
    }
}

TEST(Files, EnsureFolderCreatesPrivateFoldersAndLeavesParentsAlone)
{
    testsupport::TempDir dir;
    const auto parent = dir / "shared";
    fs::create_directory(parent);
    Files::setMode(parent, 0755);

    const auto nested = parent / "a" / "b";
    Files::ensureFolder(nested);
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_EQ(Files::modeOf(parent / "a"), 0700u);
    EXPECT_EQ(Files::modeOf(nested), 0700u);
    EXPECT_EQ(Files::modeOf(parent), 0755u) << "an existing parent keeps its mode";

    Files::setMode(nested, 0777);
    Files::ensureFolder(nested);
    EXPECT_EQ(Files::modeOf(nested), 0700u) << "an existing folder is tightened";

    Files::writeAtomic(dir / "plain", std::string_view("x"));
    EXPECT_THROW(Files::ensureFolder(dir / "plain"), FileError);
    EXPECT_THROW(Files::ensureFolder(dir / "plain" / "below"), FileError);
}

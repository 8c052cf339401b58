#include "OstrelPlatform/VerifiedDownload.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Files.h"

#include "testsupport/Archives.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace ostrel;
using namespace ostrel::platform;
using testsupport::ArchiveMember;
namespace fs = std::filesystem;

namespace {

DownloadPin pinFor(std::string_view bytes)
{
    return {"https://downloads.example/tool.tar.gz", static_cast<int64_t>(bytes.size()),
            Crypto::hexLower(Crypto::sha256(asBytes(bytes)))};
}

std::string expectRefused(const std::function<void()>& step)
{
    try {
        step();
    } catch (const DownloadCheckError& error) {
        return error.what();
    }
    ADD_FAILURE() << "the check passed";
    return {};
}

} // namespace

TEST(VerifiedDownload, TakesOnlyThePinnedBytes)
{
    testsupport::TempDir dir;
    const std::string body = "the pinned program";
    {
        VerifiedDownload download(pinFor(body), dir / "good", "the Test CLI");
        download.append(asBytes(body.substr(0, 5)));
        download.append(asBytes(body.substr(5)));
        download.finish();
        EXPECT_EQ(download.received(), static_cast<int64_t>(body.size()));
    }
    EXPECT_EQ(Files::readText(dir / "good"), body);
    EXPECT_EQ(Files::modeOf(dir / "good"), 0600u);

    struct Case {
        const char* name;
        DownloadPin pin;
        std::string bytes;
        std::string sentence;
    };
    DownloadPin plain = pinFor(body);
    plain.url = "http://downloads.example/tool.tar.gz";
    DownloadPin noDigest = pinFor(body);
    noDigest.sha256 = "abc";
    const Case cases[] = {
        {"one byte past the size", pinFor(body), body + "!",
         "The download of the Test CLI is larger than its checked copy, so it was not used."},
        {"short", pinFor(body), body.substr(1),
         "The download of the Test CLI didn't match its checked copy, so it was not used."},
        {"same size, other bytes", pinFor(body), std::string(body.size(), 'x'),
         "The download of the Test CLI didn't match its checked copy, so it was not used."},
        {"not https", plain, body,
         "The download address of the Test CLI is not a secure (https) address, so it was not used."},
        {"no digest", noDigest, body, "There is no checked copy of the Test CLI to compare the download with."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / ("bad" + std::to_string(n++));
        EXPECT_EQ(expectRefused([&] {
                      VerifiedDownload download(c.pin, file, "the Test CLI");
                      download.append(asBytes(c.bytes));
                      download.finish();
                  }),
                  c.sentence);
    }
    EXPECT_THROW(VerifiedDownload(pinFor(body), dir / "good", "the Test CLI"), DownloadCheckError)
        << "an existing file is never written over";
}

TEST(VerifiedDownload, ArchiveGivesTheOneProgramOrNothing)
{
    using Kind = ArchiveMember::Kind;
    const ArchiveMember program{"package/bin/tool", Kind::File, "#!/bin/sh\necho tool\n", 0755, ""};
    const ArchiveMember readme{"package/README", Kind::File, "read me", 0644, ""};
    struct Case {
        const char* name;
        std::vector<ArchiveMember> members;
        std::string member;
        std::string refusal;    // empty: taken
    };
    const Case cases[] = {
        {"plain", {{"package", Kind::Folder, "", 0755, ""}, readme, program}, "package/bin/tool", ""},
        {"dot-slash names", {{"./package/bin/tool", Kind::File, program.content, 0755, ""}}, "package/bin/tool", ""},
        {"a link inside the folder", {program, {"package/latest", Kind::Symlink, "", 0777, "bin/tool"}}, "package/bin/tool", ""},
        {"a dot-dot member", {program, {"package/../../evil", Kind::File, "x", 0644, ""}}, "package/bin/tool",
         "it holds a file outside its own folder"},
        {"an absolute member", {{"/tmp/evil", Kind::File, "x", 0644, ""}, program}, "package/bin/tool",
         "it holds a file outside its own folder"},
        {"a link climbing out", {program, {"package/up", Kind::Symlink, "", 0777, "../../etc/passwd"}}, "package/bin/tool",
         "it holds a link leading outside its own folder"},
        {"an absolute link", {program, {"package/abs", Kind::Symlink, "", 0777, "/etc/passwd"}}, "package/bin/tool",
         "it holds a link leading outside its own folder"},
        {"a hard link out", {program, {"package/hard", Kind::Hardlink, "", 0644, "../../etc/shadow"}}, "package/bin/tool",
         "it holds a link leading outside its own folder"},
        {"setuid", {{"package/bin/tool", Kind::File, "x", 04755, ""}}, "package/bin/tool",
         "it holds a file that would run with other rights"},
        {"setgid elsewhere", {program, {"package/helper", Kind::File, "x", 02755, ""}}, "package/bin/tool",
         "it holds a file that would run with other rights"},
        {"the program is a link", {{"package/bin/tool", Kind::Symlink, "", 0777, "../README"}, readme}, "package/bin/tool",
         "its program is not a plain file"},
        {"the program is missing", {readme}, "package/bin/tool", "its program is missing from it"},
    };
    testsupport::TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = dir / ("a" + std::to_string(n) + ".tar.gz");
        const fs::path out = dir / ("out" + std::to_string(n++));
        testsupport::makeTarGz(archive, c.members);
        if (c.refusal.empty()) {
            Archive::extractOne(archive, c.member, out, "the Test CLI");
            EXPECT_EQ(Files::readText(out), program.content);
            EXPECT_EQ(Files::modeOf(out), 0755u);
        } else {
            EXPECT_EQ(expectRefused([&] { Archive::extractOne(archive, c.member, out, "the Test CLI"); }),
                      "The download of the Test CLI was not used: " + c.refusal + ".");
            EXPECT_FALSE(fs::exists(fs::symlink_status(out))) << "something was left behind";
        }
    }
    Files::writeAtomic(dir / "junk.tar.gz", std::string_view("not an archive at all"));
    EXPECT_THROW(Archive::extractOne(dir / "junk.tar.gz", "package/bin/tool", dir / "junk-out", "the Test CLI"),
                 DownloadCheckError);
    EXPECT_FALSE(fs::exists(dir / "junk-out"));
}

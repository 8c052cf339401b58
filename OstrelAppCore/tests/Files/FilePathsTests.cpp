#include "OstrelAppCore/Files/FilePaths.h"
#include "OstrelAppCore/Files/TransferRequest.h"
#include "OstrelAppCore/Files/DirectCopy.h"
#include "OstrelAppCore/Files/Transfers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace ostrel::core;
using ostrel::sessions::distantPast;

TEST(FilePaths, JoinsAndSplits)
{
    const std::tuple<const char*, const char*, const char*> joins[] = {
        {"/", "a", "/a"}, {"", "a", "/a"}, {"/srv//", "a", "/srv/a"}, {"a", "b", "a/b"}};
    for (const auto& [folder, name, joined] : joins)
        EXPECT_EQ(FilePaths::combine(folder, name), joined);
    const std::pair<const char*, std::optional<std::string>> parents[] = {
        {"/", std::nullopt}, {"", std::nullopt}, {"/a", "/"}, {"/a/b/", "/a"}, {"a", "/"}, {"a/b", "a"}};
    for (const auto& [path, parent] : parents)
        EXPECT_EQ(FilePaths::parent(path), parent) << path;
    using ostrel::platform::ShellRules;
    const auto cd = [](const char* path, ShellRules rules) {
        const auto line = FilePaths::cdCommand(path, rules);
        return line ? std::optional(line->str()) : std::nullopt;
    };
    EXPECT_EQ(cd("/it's", ShellRules::posix), "cd '/it'\\''s'");
    EXPECT_EQ(cd("/a!b", ShellRules::csh), "cd '/a'\\!'b'");
    EXPECT_EQ(cd("/it\u2019s [x]", ShellRules::powerShell), "Set-Location -LiteralPath '/it\u2019\u2019s [x]'");
    EXPECT_EQ(cd("/it's", ShellRules::unknown), std::nullopt);
    EXPECT_EQ(cd("/a!b", ShellRules::unknown), std::nullopt);
    EXPECT_EQ(cd("/a\rb", ShellRules::posix), std::nullopt);
    for (const char* bad : {"", ".", "..", "a/b", "../x"})
        EXPECT_FALSE(FilePaths::isSafeName(bad)) << bad;
    EXPECT_FALSE(FilePaths::isSafeName(std::string("a\0b", 3)));
    EXPECT_TRUE(FilePaths::isSafeName("..hidden"));
}

TEST(FilePaths, SizeAndDateTexts)
{
    const std::pair<int64_t, const char*> sizes[] = {
        {0, "0 B"}, {-5, "-5 B"}, {1023, "1023 B"}, {1024, "1 KB"}, {1536, "1.5 KB"}, {5000, "4.9 KB"},
        {1048575, "1024 KB"}, {1073741823, "1024 MB"}, {1073741824, "1 GB"}, {2684354560, "2.5 GB"}};
    for (const auto& [bytes, text] : sizes)
        EXPECT_EQ(FilePaths::size(bytes), text) << bytes;
    EXPECT_EQ(FilePaths::modified(distantPast()), "");
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(FilePaths::modified(FileTime(std::chrono::duration<double>(1700000000.5))), "2023-11-14 22:13");
    EXPECT_EQ(FilePaths::modified(FileTime(std::chrono::duration<double>(253402300799.0))).size(), 16u);
}

TEST(FilePaths, WildcardMatches)
{
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"Report.TXT", "r*t.t?t", true}, {"abc", "a?", false}, {"", "*", true},   {"", "", true},
        {"a", "", false},                {"*x", "*", false},   {"a*b", "*b", true}, {"server.log", "*.LOG", true},
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9?\xC3\x89", true},
    };
    for (const auto& [name, pattern, expected] : cases)
        EXPECT_EQ(FilePaths::matches(name, pattern), expected) << name << " ~ " << pattern;
}

TEST(FileListing, ArrangesFoldersFirstWithStableFallbacks)
{
    auto entry = [](const char* name, bool folder, int64_t size = 0) {
        RemoteFileEntry e;
        e.name = name;
        e.isDirectory = folder;
        e.size = size;
        return e;
    };
    const std::vector<RemoteFileEntry> entries = {entry("b", true), entry("a.txt", false, 5), entry("A", true),
                                                  entry("B.txt", false, 5), entry(".", true), entry(".hidden", false)};
    auto names = [](const std::vector<RemoteFileEntry>& list) {
        std::vector<std::string> out;
        for (const auto& e : list)
            out.push_back(e.name);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names(FileListing::arrange(entries, FileSort::name, true, false)), (V{"A", "b", "a.txt", "B.txt"}));
    EXPECT_EQ(names(FileListing::arrange(entries, FileSort::name, false, false)), (V{"b", "A", "B.txt", "a.txt"}));
    EXPECT_EQ(names(FileListing::arrange(entries, FileSort::size, false, true)),
              (V{"A", "b", "a.txt", "B.txt", ".hidden"}));
    EXPECT_EQ(parseFileSort("modified"), FileSort::modified);
    EXPECT_EQ(parseFileSort("Name"), std::nullopt);
}

TEST(FileListing, TypedModes)
{
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {" 755 ", 493}, {"0755", 493}, {"8", std::nullopt}, {"12345", std::nullopt},
        {"7a", std::nullopt}, {"", std::nullopt}, {"755\n", std::nullopt}};
    for (const auto& [typed, mode] : cases)
        EXPECT_EQ(FileListing::parseMode(typed), mode) << typed;
    EXPECT_EQ(FileListing::modeText(420), "644");
    EXPECT_EQ(FileListing::modeText(2541), "4755");
    EXPECT_EQ(FileListing::modeText(0), "0");
}

TEST(TransferPaths, LocalStarts)
{
    const std::string home = getenv("HOME");
    const TransferPaths::Environment env = {{"HOME", "/Users/ana"}, {"ROOT", home}};
    EXPECT_EQ(TransferPaths::localStart(std::nullopt, env, home), std::nullopt);
    EXPECT_EQ(TransferPaths::localStart(" \t ", env, home), std::nullopt);
    EXPECT_EQ(TransferPaths::localStart("docs/new", env, home), std::nullopt);
    EXPECT_EQ(TransferPaths::localStart("~", env, home), home);
    EXPECT_EQ(TransferPaths::localStart(" ~/a/b ", env, home), home + "/a/b");
    EXPECT_TRUE(std::filesystem::is_directory(home + "/a/b"));
    for (const char* form : {"$ROOT/x", "${ROOT}/x", "%ROOT%/x"})
        EXPECT_EQ(TransferPaths::localStart(form, env, home), home + "/x") << form;
    EXPECT_EQ(TransferPaths::localStart("$ROOTX/y", env, home), std::nullopt);
    EXPECT_EQ(TransferPaths::localStart("$ROOT_DIR/y", env, home), std::nullopt);
    const TransferPaths::Environment two = {{"R", "/nowhere"}, {"RDIR", home + "/b"}};
    EXPECT_EQ(TransferPaths::localStart("$RDIR/x", two, home), home + "/b/x");
    std::ofstream(home + "/file") << "x";
    EXPECT_EQ(TransferPaths::localStart(home + "/file", env, home), std::nullopt);
}

TEST(TransferPaths, RemoteStarts)
{
    EXPECT_EQ(TransferPaths::remoteStart("~", "/home/ana/"), "/home/ana");
    EXPECT_EQ(TransferPaths::remoteStart("~", ""), "/");
    EXPECT_EQ(TransferPaths::remoteStart("~", "/"), "/");
    EXPECT_EQ(TransferPaths::remoteStart("~/x", ""), "/x");
    EXPECT_EQ(TransferPaths::remoteStart("~/logs", "/home/ana//"), "/home/ana/logs");
    EXPECT_EQ(TransferPaths::remoteStart("var/log", "/h"), "var/log");
    EXPECT_EQ(TransferPaths::remoteStart(" /srv ", "/h"), "/srv");
    EXPECT_EQ(TransferPaths::remoteStart("~bob", "/h"), "~bob");
    EXPECT_EQ(TransferPaths::remoteStart(std::nullopt, "/h"), std::nullopt);
}

TEST(TransferTexts, ProgressAndSummaries)
{
    EXPECT_EQ((TransferProgress{"notes.txt", 40, 100, 2, 5}.text()), "Copying notes.txt  (2 of 5)  40%");
    EXPECT_EQ((TransferProgress{"empty", 0, 0, 1, 1}.text()), "Copying empty  (1 of 1)");
    EXPECT_EQ(Transfers::summary(1, 0), "Copied 1 file.");
    EXPECT_EQ(Transfers::summary(0, 0), "Copied 0 files.");
    EXPECT_EQ(Transfers::summary(3, 2), "Copied 3 files, skipped 2.");
    const auto items = Transfers::localItems({"/", std::string(getenv("HOME")) + "//"});
    EXPECT_EQ(items[0].fullPath, "/");
    EXPECT_EQ(items[1].fullPath, getenv("HOME"));
}

TEST(DirectCopy, CommandsAndFailureSentences)
{
    ostrel::data::ClientRow target;
    target.name = "db2";
    target.host = "HOST";
    target.username = "deploy";
    target.port = 2222;
    EXPECT_EQ(DirectCopy::command(ostrel::platform::ShellRules::posix, "/srv/app", target, "/var/tmp/").str(),
              "scp -r -p -o BatchMode=yes -o StrictHostKeyChecking=yes -P '2222' -- '/srv/app' 'deploy@HOST:/var/tmp/'");
    target.port = 22;
    target.username = "";
    for (const char* folder : {"/var/tmp", "/var/tmp/", "/var/tmp//"})
        EXPECT_EQ(DirectCopy::command(ostrel::platform::ShellRules::posix, "/a", target, folder).str(),
                  "scp -r -p -o BatchMode=yes -o StrictHostKeyChecking=yes -- '/a' 'HOST:/var/tmp/'");
    target.port.reset();
    target.username.reset();
    EXPECT_EQ(DirectCopy::command(ostrel::platform::ShellRules::posix, "/it's", target, "/").str(),
              "scp -r -p -o BatchMode=yes -o StrictHostKeyChecking=yes -- '/it'\\''s' 'HOST:/'");
    EXPECT_EQ(DirectCopy::command(ostrel::platform::ShellRules::posix, "/a", target, "").str(), "scp -r -p -o BatchMode=yes -o StrictHostKeyChecking=yes -- '/a' 'HOST:/'");
    // The source host's login shell gets the command in its own quoting, or none.
    EXPECT_EQ(DirectCopy::command(ostrel::platform::ShellRules::fish, "/a", target, "/").str(),
              "sh -c 'scp -r -p -o BatchMode=yes -o StrictHostKeyChecking=yes -- '\\''/a'\\'' '\\''HOST:/'\\'''");
    EXPECT_THROW(DirectCopy::command(ostrel::platform::ShellRules::unknown, "/it's", target, "/"), DirectCopy::Failed);
    for (const char* folder : {"/tmp/$(reboot)", "/tmp/a;b", "/tmp/a b", "/tmp/`x`", "/tmp/a\nb", "/tmp/a\u2019b"})
        EXPECT_THROW(DirectCopy::command(ostrel::platform::ShellRules::posix, "/a", target, folder), DirectCopy::Failed) << folder;

    EXPECT_EQ(DirectCopy::failure("web1", "db2", "Permission denied (publickey).\n"),
              "web1 couldn't copy straight to db2: Permission denied (publickey). Untick Direct to copy through this "
              "computer instead.");
    EXPECT_EQ(DirectCopy::failure("web1", "db2", ""),
              "web1 couldn't copy straight to db2. Untick Direct to copy through this computer instead.");
    EXPECT_EQ(DirectCopy::failure("a", "b", "warning: x\n\n  lost connection \t\n"),
              "a couldn't copy straight to b: lost connection Untick Direct to copy through this computer instead.");
}

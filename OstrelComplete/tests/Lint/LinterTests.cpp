#include "OstrelComplete/Lint/Linter.h"

#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace ostrel::complete;
using ostrel::testsupport::runCommand;
using ostrel::testsupport::shellQuote;
using ostrel::testsupport::TempDir;

namespace {

// "rule severity start-end: message" per finding, most severe first.
std::vector<std::string> findings(const char* line, ShellKind shell = ShellKind::posix)
{
    std::vector<std::string> out;
    for (const auto& f : Linter::check(fromUtf8(line), shell)) {
        const char* severity = f.severity == LintSeverity::danger ? "danger" : f.severity == LintSeverity::warning ? "warning" : "info";
        out.push_back(toUtf8(f.rule) + " " + severity + " " + std::to_string(f.range.start) + "-"
                      + std::to_string(f.range.end) + ": " + toUtf8(f.message));
    }
    return out;
}

std::vector<std::string> rules(const char* line)
{
    std::vector<std::string> out;
    for (const auto& f : Linter::check(fromUtf8(line), ShellKind::posix))
        out.push_back(toUtf8(f.rule));
    return out;
}

using List = std::vector<std::string>;

} // namespace

TEST(Linter, RiskyCommands)
{
    const std::string root = "rm-dangerous-target danger ";
    const std::string home = ": This deletes your whole home folder.";
    const std::string wholeFs = ": This deletes the whole file system, starting at /.";
    struct Case { const char* line; List expected; };
    const Case cases[] = {
        {"", {}},
        {" \t ", {}},
        {":(){ :|:& };:", {"fork-bomb danger 0-13: This is a fork bomb: it starts copies of itself until the machine stops responding."}},
        {"bomb(){ bomb|bomb& };bomb", {"fork-bomb danger 0-25: This is a fork bomb: it starts copies of itself until the machine stops responding."}},
        {"x; xbomb (  ) {  bomb | bomb &  } ; bomb", {"fork-bomb danger 4-40: This is a fork bomb: it starts copies of itself until the machine stops responding."}},
        {"a(){ b|b& };a", {}},
        {"sudo rm -rf /", {root + "12-13" + wholeFs}},
        {"FOO=1 rm -rf /", {root + "13-14" + wholeFs}},
        {"env FOO=1 rm -rf /", {root + "17-18" + wholeFs}},
        {"time rm -rf /", {root + "12-13" + wholeFs}},
        {"nice -n 10 rm -rf /", {root + "18-19" + wholeFs}},
        {"sudo -u root -- rm -rf /", {root + "23-24" + wholeFs}},
        // "-n" is a flag of sudo: it must not take "rm" as its value and hide the command.
        {"sudo -n rm -rf /", {root + "15-16" + wholeFs}},
        {"doas -n rm -rf /", {root + "15-16" + wholeFs}},
        {"env -u HOME rm -rf /", {root + "19-20" + wholeFs}},
        {"sudo env FOO=1 nice -n 5 rm -r /*", {root + "31-33" + wholeFs}},
        {"rm -r --no-preserve-root /", {root + "0-26: `--no-preserve-root` switches off the last protection against deleting the whole system."}},
        {"rm -R /", {root + "6-7" + wholeFs}},
        {"rm --recursive /", {root + "15-16" + wholeFs}},
        {"rm /", {}},
        {"rm -f /", {}},
        {"rm -rf -- /", {root + "10-11" + wholeFs}},
        {"rm -rf /usr/", {root + "7-12: /usr is a system folder. Deleting it breaks the machine."}},
        {"rm -rf /usr/*", {root + "7-13: /usr is a system folder. Deleting it breaks the machine."}},
        {"rm -rf /usr/share", {}},
        {"rm -rf ~", {root + "7-8" + home}},
        {"rm -r $HOME/*", {root + "6-13" + home}},
        {"rm -rf \"~\"", {}},
        {"rm -rf \"$HOME\"", {root + "7-14" + home}},
        {"rm -rf \"$BUILD_DIR\"/", {"rm-unset-variable danger 7-20: If $BUILD_DIR is empty or not set, this becomes `rm -rf /`. Use ${BUILD_DIR:?} so the command stops instead."}},
        {"rm -rf ${OUT}/*", {"rm-unset-variable danger 7-15: If ${OUT} is empty or not set, this becomes `rm -rf /`. Use ${OUT:?} so the command stops instead."}},
        {"rm -rf '$HOME/'", {}},
        {"rm -rf .", {"rm-current-directory warning 7-8: This deletes everything in the current folder. Check where you are (`pwd`) first."}},
        {"rm -rf \".\"", {}},
        {"rm -rf . /", {root + "9-10" + wholeFs, "rm-current-directory warning 7-8: This deletes everything in the current folder. Check where you are (`pwd`) first."}},
        {"chmod -R 777 /var", {"chmod-777 danger 0-17: `chmod -R 777` on a system folder breaks ssh, sudo and more, and cannot be undone."}},
        {"chmod -R a+w ~", {"chmod-777 danger 0-14: `chmod -R a+w` on a system folder breaks ssh, sudo and more, and cannot be undone."}},
        {"chmod -R 777 /var/www", {"chmod-777 warning 0-21: `chmod -R 777` lets every user change these files. Give access to one user or group instead (chown, or 750/640)."}},
        {"chmod -R 777", {"chmod-777 warning 0-12: `chmod -R 777` lets every user change these files. Give access to one user or group instead (chown, or 750/640)."}},
        {"chmod 777 /", {}},
        {"chmod -r 777 /", {}},
        {"chmod -R 755 /", {}},
        {"mkfs.ext4 -L data /dev/sdb1", {"mkfs danger 0-27: mkfs.ext4 formats /dev/sdb1: everything on it is lost. Check the device name twice (`lsblk`)."}},
        {"mkfs.ext4 --help", {}},
        {"mkfs", {}},
        {"wipefs /dev/sdb", {}},
        {"wipefs --all", {"mkfs danger 0-12: wipefs -a erases the file system signatures on the device: its data becomes unreachable."}},
        {"dd if=disk.img of=/dev/rdisk4 bs=1m", {"dd-device danger 15-29: dd writes straight onto the disk /dev/rdisk4. Everything on it is lost. Check the device name twice (`lsblk`)."}},
        {"dd if=/dev/zero of=/dev/null", {}},
        {"echo hi > /dev/sda1", {"redirect-to-device danger 8-19: This writes straight onto the disk /dev/sda1 and destroys what is on it."}},
        {"cat < /dev/sda", {}},
        {"make 2>/dev/null", {}},
        {"> /dev/sda", {"redirect-to-device danger 0-10: This writes straight onto the disk /dev/sda and destroys what is on it."}},
        {"curl -fsSL https://x.org/i.sh | bash", {"pipe-to-shell warning 0-36: This runs a script from the internet without a chance to read it. Download it to a file, read it, then run it."}},
        {"curl -fsSL HTTP://x.org/i.sh | bash", {"pipe-to-shell danger 0-35: This runs a script from the internet without checking who sent it (no HTTPS check). Download it, read it, then run it."}},
        {"curl -k https://x | sh", {"pipe-to-shell danger 0-22: This runs a script from the internet without checking who sent it (no HTTPS check). Download it, read it, then run it."}},
        {"curl https://x | python3 setup.py", {}},
        {"curl https://x | bash -s -- --yes", {"pipe-to-shell warning 0-33: This runs a script from the internet without a chance to read it. Download it to a file, read it, then run it."}},
        {"curl https://x | bash -", {"pipe-to-shell warning 0-23: This runs a script from the internet without a chance to read it. Download it to a file, read it, then run it."}},
        {"sh -c \"$(curl -fsSL https://x)\"", {"pipe-to-shell warning 0-31: This runs a script from the internet without a chance to read it. Download it to a file, read it, then run it."}},
        {"bash <(curl -s https://x)", {"pipe-to-shell warning 0-25: This runs a script from the internet without a chance to read it. Download it to a file, read it, then run it."}},
        {"echo \"$(curl https://x | sh)\"", {"pipe-to-shell warning 8-27: This runs a script from the internet without a chance to read it. Download it to a file, read it, then run it."}},
        {"RM -rf /", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(findings(c.line), c.expected);
    }
    EXPECT_EQ(findings("rm -rf /", ShellKind::powerShell), (List{root + "7-8" + wholeFs}));
    EXPECT_EQ(lintSeverity(2), LintSeverity::danger);
    EXPECT_EQ(lintSeverity(3), std::nullopt);
}

TEST(Linter, WastefulPipesAndTheirRewrites)
{
    struct Case { const char* line; List rules; const char* rewritten; };
    const Case cases[] = {
        {"cat notes.txt | grep error", {"useless-cat"}, "grep error notes.txt"},
        {"cat notes.txt | grep error > out.txt", {"useless-cat"}, "grep error notes.txt > out.txt"},
        {"cat notes.txt | wc -l", {"useless-cat"}, "wc -l < notes.txt"},
        {"cat a.txt b.txt | grep x", {}, nullptr},
        {"cat *.log | grep x", {}, nullptr},
        {"sudo cat app.log | grep x", {}, nullptr},
        {"cat -n f | grep x", {}, nullptr},
        {"cat f | grep", {}, nullptr},
        {"cat f | tee g", {}, nullptr},
        {"ls | cat f | grep x", {}, nullptr},
        {"cat \"*.log\" | grep x", {"useless-cat"}, "grep x \"*.log\""},
        {"grep foo app.log | wc -l", {"grep-count"}, "grep -c foo app.log"},
        {"rg foo | wc -l", {"grep-count"}, "rg -c foo"},
        {"grep -o foo f | wc -l", {}, nullptr},
        {"grep -r foo . | wc -l", {}, nullptr},
        {"grep foo a b | wc -l", {}, nullptr},
        {"grep foo f | wc -l > n", {}, nullptr},
        {"grep foo f | wc -w", {}, nullptr},
        {"ls | grep log", {"ls-grep"}, "ls -d *log*"},
        {"ls /var | grep log", {"ls-grep"}, nullptr},
        {"ls | grep -i log", {"ls-grep"}, nullptr},
        {"ls -l | grep log", {}, nullptr},
        {"ls -la | grep log", {}, nullptr},
        {"grep error app.log | awk '{print $2}'", {"grep-awk"}, "awk '/error/ {print $2}' app.log"},
        {"grep error app.log | awk '{print $2}' > out", {"grep-awk"}, "awk '/error/ {print $2}' app.log > out"},
        {"grep -v error app.log | awk '{print $2}'", {"grep-awk"}, nullptr},
        {"grep 'a.*b' f | awk '{print}'", {"grep-awk"}, nullptr},
        {"find . -type f | grep conf", {"find-grep"}, "find . -type f -path '*conf*'"},
        {"find . -name '*.c' | grep x", {}, nullptr},
        {"sort names.txt | uniq", {"sort-uniq"}, "sort names.txt -u"},
        {"sort names.txt | uniq > out", {"sort-uniq"}, "sort names.txt -u > out"},
        {"sort f | uniq -c", {}, nullptr},
        {"sort -u f | uniq", {}, nullptr},
        {"cd src && cat a.txt | grep x; ls", {"useless-cat"}, "cd src && grep x a.txt; ls"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto found = Linter::check(fromUtf8(c.line), ShellKind::posix);
        EXPECT_EQ(rules(c.line), c.rules);
        if (!found.empty()) {
            EXPECT_EQ(found.front().severity, LintSeverity::info);
            EXPECT_EQ(found.front().rewritten ? toUtf8(*found.front().rewritten) : std::string("(none)"),
                      c.rewritten ? c.rewritten : "(none)");
        }
    }
    const auto cat = Linter::check(u"cat notes.txt | grep error", ShellKind::posix);
    EXPECT_EQ(cat.at(0).range, (TextSpan{0, 16}));
    EXPECT_EQ(cat.at(0).message, u"`cat` is not needed here: `grep` can read the file itself.");
    EXPECT_EQ(Linter::check(u"cat notes.txt | wc -l", ShellKind::posix).at(0).message,
              u"`cat` is not needed here: `wc` can read the file with `< notes.txt`.");
    const auto three = Linter::check(u"cat f | grep x | wc -l", ShellKind::posix);
    ASSERT_EQ(three.size(), 2u);
    EXPECT_EQ(three[0].rewritten, u"grep x f | wc -l");
    EXPECT_EQ(three[1].rewritten, u"cat f | grep -c x");
}

// A rewrite that changes what the pipeline prints is a fault: bash runs both lines over the
// same small files and must print the same.
TEST(Linter, RewrittenLinesPrintWhatTheOriginalsPrint)
{
    TempDir dir;
    std::ofstream(dir / "notes.txt") << "ok\nerror one\nfine\nerror two\n";
    std::ofstream(dir / "app.log") << "a error 1\nb ok 2\nc error 3\n";
    std::ofstream(dir / "names.txt") << "bo\nal\nbo\ncy\nal\n";
    std::ofstream(dir / "a.log") << "x\n";
    std::ofstream(dir / "blog") << "y\n";
    std::filesystem::create_directories(dir / "conf.d");
    std::ofstream(dir / "conf.d" / "x.conf") << "z\n";
    const char* lines[] = {
        "cat notes.txt | grep error", "cat notes.txt | wc -l", "grep error app.log | wc -l",
        "ls | grep log", "grep error app.log | awk '{print $2}'", "find . -type f | grep conf",
        "sort names.txt | uniq", "cat notes.txt | head -2", "cat f | grep x | wc -l",
    };
    std::ofstream(dir / "f") << "x1\ny\nx2\n";
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        const auto found = Linter::check(fromUtf8(line), ShellKind::posix);
        ASSERT_FALSE(found.empty());
        for (const auto& finding : found) {
            ASSERT_TRUE(finding.rewritten);
            auto run = [&](const std::string& command) {
                return runCommand("cd " + shellQuote(dir.path().string()) + " && bash -c " + shellQuote(command)).output;
            };
            const std::string original = run(line);
            EXPECT_FALSE(original.empty());
            EXPECT_EQ(run(toUtf8(*finding.rewritten)), original) << toUtf8(*finding.rewritten);
        }
    }
}

TEST(Linter, LongAdversarialLinesStayCorrect)
{
    // Long runs that make a naive fork-bomb search backtrack; the findings stay the same.
    Text word(20000, u'a');
    Text line = word + u"(){ " + word + u"|" + word + u"& };" + word;
    const auto found = Linter::check(line, ShellKind::posix);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].rule, Linter::forkBomb);
    EXPECT_EQ(found[0].range, (TextSpan{0, length(line)}));
    Text near = word + u"(){ " + word + u"|" + word + u"x& };" + word;
    EXPECT_TRUE(Linter::check(near, ShellKind::posix).empty());
    // Many pipes: each pair is checked once.
    Text pipes;
    for (int i = 0; i < 2500; ++i)
        pipes += u"sort f | uniq | ";
    pipes += u"cat";
    EXPECT_EQ(Linter::check(pipes, ShellKind::posix).size(), 2500u);
}

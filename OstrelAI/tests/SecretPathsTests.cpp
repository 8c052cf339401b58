#include "OstrelAI/SecretPaths.h"

#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace ostrel::ai;
namespace fs = std::filesystem;
using SecretPaths::Use;
using SecretPaths::Verdict;

TEST(SecretPaths, TheTextAloneWithoutAHome)
{
    const std::string credentials = "it is inside a folder that holds credentials";
    const std::string name = "its name says it holds a secret";
    const std::string folder = "it is in a folder that holds secrets";
    struct Case { std::string path; std::string reason; };
    const Case cases[] = {
        {"C:\\Users\\me\\.ssh\\id_ed25519", credentials},
        {"/home/me/.SSH/config", credentials},
        {"/home/me/project/.env.local", name},
        {"/home/me/project/.env", name},
        {"/home/me/project/.environment", ""},
        {"/home/me/project/notes.txt", ""},
        {"/private/etc/ssl/private/server.crt", credentials},
        {"/private/etc/passwd", name},
        {"/private/etc/hosts", ""},
        {"/proc/1/environ", folder},
        {"/processes/list", ""},
        {"/root", folder},
        {"/rootfs/a", ""},
        {"//sys//kernel/", folder},
        {"sys/kernel", ""},
        {"/srv/app/wp-config.php", name},
        {"/srv/app/config.json", name},
        {"/srv/app/app.config.json", ""},
        {"/home/me/server_RSA", name},
        {"/home/me/id_rsa.pub", ""},
        {"/home/me/MyTokens.txt", name},
        {"/etc/ssl/PRIVATE/x", credentials},
        {"", "its location could not be checked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        for (const Use use : {Use::Read, Use::Write}) {
            const auto judged = SecretPaths::judge(c.path, use, {});
            EXPECT_EQ(judged.verdict == Verdict::Secret, !c.reason.empty());
            if (!c.reason.empty()) {
                EXPECT_EQ(judged.reason, c.reason);
            }
        }
    }
}

// Start-up places under the home folder and the system's own are asked about, with what they
// do; a key folder's sign-in files only to write over, being as secret as the keys to read; a
// secret name inside a start-up place stays secret; the same names outside a home are free.
TEST(SecretPaths, StartUpPlacesAreToldApartFromSecretsAndFromFreeFiles)
{
    const SecretPaths::Where where{"/home/ann", {"/home/ann/.config/Ostrel"}};
    struct Case { const char* path; Use use; Verdict verdict; const char* piece; };
    const Case cases[] = {
        {"/home/ann/.bashrc", Use::Write, Verdict::StartUp, "shell's start-up files"},
        {"/home/ann/.bashrc", Use::Read, Verdict::StartUp, "every new terminal"},
        {"/home/ann/.BashRC", Use::Write, Verdict::StartUp, "shell"},
        {"/home/ann/.profile", Use::Write, Verdict::StartUp, "shell"},
        {"/home/ann/.config/fish/config.fish", Use::Write, Verdict::StartUp, "shell"},
        {"/home/ann/.config/autostart/x.desktop", Use::Write, Verdict::StartUp, "each time you sign in"},
        {"/home/ann/.config/autostart", Use::Write, Verdict::StartUp, "sign in"},
        {"/home/ann/.config/autostart/token.desktop", Use::Write, Verdict::Secret, "its name says"},
        {"/home/ann/.config/systemd/user/x.service", Use::Write, Verdict::StartUp, "services and timers"},
        {"/home/ann/.ssh/authorized_keys", Use::Write, Verdict::StartUp, "may sign in to this computer"},
        {"/home/ann/.ssh/authorized_keys", Use::Read, Verdict::Secret, "holds credentials"},
        {"/home/ann/.ssh/config", Use::Write, Verdict::StartUp, "run commands"},
        {"/home/ann/.ssh/id_ed25519", Use::Write, Verdict::Secret, "holds credentials"},
        {"/home/ann/.ssh/id_ed25519", Use::Read, Verdict::Secret, "holds credentials"},
        {"/home/ann/.ssh/work", Use::Read, Verdict::Secret, "holds credentials"},
        {"/home/ann/.gitconfig", Use::Write, Verdict::StartUp, "git"},
        {"/home/ann/.local/bin/ls", Use::Write, Verdict::StartUp, "PATH"},
        {"/home/ann/.config/Ostrel/settings.json", Use::Read, Verdict::Secret, "Ostrel's own folders"},
        {"/home/ann/.aws/config", Use::Read, Verdict::Secret, "holds secrets"},
        {"/etc/cron.d/backup", Use::Write, Verdict::StartUp, "every account"},
        {"/etc/profile", Use::Write, Verdict::StartUp, "every account"},
        {"/home/ann/notes/.bashrc", Use::Write, Verdict::Free, ""},
        {"/home/bob/.bashrc", Use::Write, Verdict::Free, ""},
        {"/home/ann/binaries/x", Use::Write, Verdict::Free, ""},
        {"/home/ann", Use::Write, Verdict::Free, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.use == Use::Read ? " read" : " written"));
        const auto judged = SecretPaths::judge(c.path, c.use, where);
        EXPECT_EQ(judged.verdict, c.verdict) << judged.reason;
        EXPECT_NE(judged.reason.find(c.piece), std::string::npos) << judged.reason;
    }
}

TEST(SecretPaths, JudgeLocalFollowsEveryLink)
{
    ostrel::testsupport::TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home / ".aws");
    fs::create_directories(home / "work");
    fs::create_directories(home / ".config");
    fs::create_directories(dir / "vault");
    {
        std::ofstream(home / ".aws" / "credentials") << "x";
        std::ofstream(home / "work" / "notes.txt") << "x";
    }
    fs::create_symlink(home / ".aws" / "credentials", home / "work" / "harmless.txt");
    fs::create_symlink(home / ".aws", home / "work" / "cloud");
    fs::create_symlink(dir / "vault", home / "work" / "vault-link");
    // A link that leads nowhere yet: writing through it would make the file it names.
    fs::create_symlink(home / ".config" / "autostart" / "x.desktop", home / "work" / "later.desktop");
    fs::create_symlink("../.bashrc", home / "work" / "rc");
    fs::create_symlink("loop", home / "work" / "loop");
    const std::string folder = "it is in a folder that holds secrets";
    const std::string own(SecretPaths::OwnFolder);
    const std::string unchecked = "its location could not be checked";
    struct Case { std::string path; std::vector<std::string> own; Verdict verdict; std::string reason; };
    const Case cases[] = {
        {"", {}, Verdict::Secret, unchecked},
        {std::string("a\0b", 3), {}, Verdict::Secret, unchecked},
        {(home / "work" / "loop").string(), {}, Verdict::Secret, unchecked},
        {(home / "work" / "notes.txt").string(), {}, Verdict::Free, ""},
        {(home / "work" / "harmless.txt").string(), {}, Verdict::Secret, folder},
        {(home / "work" / "cloud" / "config").string(), {}, Verdict::Secret, folder},
        {(home / "work" / ".." / ".aws").string() + "/", {}, Verdict::Secret, folder},
        {(home / "library" / "KEYCHAINS" / "login.db").string(), {}, Verdict::Secret, folder},
        {(home / ".local" / "share" / "Ostrel" / "vault.bin").string(), {}, Verdict::Secret, folder},
        {(home / "work" / "vault-link" / "a").string(), {(dir / "vault").string()}, Verdict::Secret, own},
        {(home / "work" / "vault-link" / "a").string(), {}, Verdict::Free, ""},
        {(home / "work" / "id_ed25519").string(), {}, Verdict::Secret, "its name says it holds a secret"},
        {(home / "work" / "later.desktop").string(), {}, Verdict::StartUp, ""},
        {(home / "work" / "rc").string(), {}, Verdict::StartUp, ""},
        // Stepping out of a name that is not there: the links after it are still links.
        {(home / "work" / "missing" / ".." / "cloud" / "config").string(), {}, Verdict::Secret, unchecked},
        {(home / "work" / "missing" / ".." / "rc").string(), {}, Verdict::Secret, unchecked},
        {(home / "missing" / "deeper" / ".." / ".." / "work" / "harmless.txt").string(), {}, Verdict::Secret, unchecked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto judged = SecretPaths::judgeLocal(c.path, Use::Write, {home.string(), c.own});
        EXPECT_EQ(judged.verdict, c.verdict) << judged.reason;
        if (c.verdict == Verdict::Secret) {
            EXPECT_EQ(judged.reason, c.reason);
        }
    }
    EXPECT_EQ(SecretPaths::resolvedLocal((home / "work" / "later.desktop").string()),
              (home / ".config" / "autostart" / "x.desktop").string());
    // A relative path is taken from the current folder.
    const fs::path saved = fs::current_path();
    fs::current_path(home / "work");
    EXPECT_EQ(SecretPaths::judgeLocal("cloud/x", Use::Read, {home.string(), {}}).reason, folder);
    EXPECT_EQ(SecretPaths::judgeLocal("notes.txt", Use::Read, {home.string(), {}}).verdict, Verdict::Free);
    fs::current_path(saved);
    EXPECT_EQ(SecretPaths::homeSecretFolders().size(), 31u);
}

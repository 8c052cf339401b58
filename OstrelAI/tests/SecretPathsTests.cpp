#include "OstrelAI/SecretPaths.h"

#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace ostrel::ai;
namespace fs = std::filesystem;

TEST(SecretPaths, WhyFromTheTextAlone)
{
    const std::string credentials = "it is inside a folder that holds credentials";
    const std::string name = "its name says it holds a secret";
    const std::string folder = "it is in a folder that holds secrets";
    struct Case { std::optional<std::string> path; std::string reason; };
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
        {std::nullopt, ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.value_or("(none)"));
        EXPECT_EQ(SecretPaths::why(c.path), c.reason);
        EXPECT_EQ(SecretPaths::isSecret(c.path), !c.reason.empty());
    }
}

TEST(SecretPaths, WhyLocalFollowsLinks)
{
    ostrel::testsupport::TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home / ".aws");
    fs::create_directories(home / "work");
    fs::create_directories(dir / "vault");
    {
        std::ofstream(home / ".aws" / "credentials") << "x";
        std::ofstream(home / "work" / "notes.txt") << "x";
    }
    fs::create_symlink(home / ".aws" / "credentials", home / "work" / "harmless.txt");
    fs::create_symlink(home / ".aws", home / "work" / "cloud");
    fs::create_symlink(dir / "vault", home / "work" / "vault-link");
    const std::string folder = "it is in a folder that holds secrets";
    struct Case { std::string path; std::vector<std::string> extra; std::string reason; };
    const Case cases[] = {
        {"", {}, "its location could not be checked"},
        {std::string("a\0b", 3), {}, "its location could not be checked"},
        {(home / "work" / "notes.txt").string(), {}, ""},
        {(home / "work" / "harmless.txt").string(), {}, folder},
        {(home / "work" / "cloud" / "config").string(), {}, folder},
        {(home / "work" / ".." / ".aws").string() + "/", {}, folder},
        {(home / "library" / "KEYCHAINS" / "login.db").string(), {}, folder},
        {(home / ".local" / "share" / "Ostrel" / "vault.bin").string(), {}, folder},
        {(home / "work" / "vault-link" / "a").string(), {(dir / "vault").string()}, folder},
        {(home / "work" / "vault-link" / "a").string(), {}, ""},
        {(home / "work" / "id_ed25519").string(), {}, "its name says it holds a secret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(SecretPaths::whyLocal(c.path, c.extra, home.string()), c.reason);
    }
    // A relative path is taken from the current folder.
    const fs::path saved = fs::current_path();
    fs::current_path(home / "work");
    EXPECT_EQ(SecretPaths::whyLocal("cloud/x", {}, home.string()), folder);
    EXPECT_EQ(SecretPaths::whyLocal("notes.txt", {}, home.string()), "");
    fs::current_path(saved);
    EXPECT_EQ(SecretPaths::homeSecretFolders().size(), 31u);
}

// Real git asks the real executable's helper mode, which asks a bridge server of the test's
// own at OSTREL_GIT_CREDENTIAL_SOCKET.

#include "OstrelGit/GitCredential.h"
#include "OstrelPlatform/Paths.h"
#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

using namespace ostrel;
using testsupport::runCommand;
using testsupport::shellQuote;

namespace {

struct GitHome {
    testsupport::TempDir dir;
    std::string socket = (platform::Paths::privateTemp() / "git-credential.sock").string();
    GitHome()
    {
        std::ofstream(dir / "gitconfig") << "[credential]\n\thelper = \"!'" << OSTREL_EXECUTABLE
                                         << "' --git-credential\"\n";
    }
    testsupport::CommandResult git(const std::string& verb, const std::string& input) const
    {
        return runCommand("printf " + shellQuote(input) + " | env GIT_CONFIG_GLOBAL=" + shellQuote((dir / "gitconfig").string())
                          + " GIT_CONFIG_NOSYSTEM=1 GIT_TERMINAL_PROMPT=0 GIT_ASKPASS= SSH_ASKPASS= "
                          + std::string(git::GitCredentialBridge::pathVariable) + "=" + shellQuote(socket)
                          + " git credential " + verb + " 2>/dev/null");
    }
};

} // namespace

TEST(GitCredentialHelper, GitGetsTheAnswerThroughTheExecutable)
{
    GitHome home;
    std::atomic<int> asked = 0;
    const auto server = git::GitCredentialBridge::serve(home.socket, [&](const git::GitCredentialRequest& request, const git::GitCredentialBridge::Caller&) {
        ++asked;
        if (request.host != "example.com")
            return std::optional<git::GitCredentialAnswer>();
        return std::optional(git::GitCredentialAnswer{"octo", "s3cret/token"});
    });

    const auto answered = home.git("fill", "protocol=https\nhost=example.com\n\n");
    EXPECT_EQ(answered.exitCode, 0);
    EXPECT_EQ(answered.output, "protocol=https\nhost=example.com\nusername=octo\npassword=s3cret/token\n");

    // "null": git gets nothing from us and, unable to prompt, fails.
    const auto unknown = home.git("fill", "protocol=https\nhost=nobody.org\n\n");
    EXPECT_NE(unknown.exitCode, 0);
    EXPECT_EQ(unknown.output.find("password="), std::string::npos);
    EXPECT_EQ(asked, 2);

    // store and erase never contact the application.
    const std::string used = "protocol=https\nhost=example.com\nusername=octo\npassword=s3cret/token\n\n";
    EXPECT_EQ(home.git("approve", used).exitCode, 0);
    EXPECT_EQ(home.git("reject", used).exitCode, 0);
    EXPECT_EQ(asked, 2);

    // Nothing listening: git goes on without us.
    server->stop();
    const auto alone = home.git("fill", "protocol=https\nhost=example.com\n\n");
    EXPECT_EQ(alone.output.find("password="), std::string::npos);
}

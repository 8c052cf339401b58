// The owner check through the real libpam, with service files of the test's own in a private
// folder (pam_start_confdir): modules that always allow or refuse, and pam_unix against the
// SSH fixture's non-root test account, whose password the tests know.

#include "OstrelPlatform/OwnerCheck.h"

#include "testsupport/Sshd.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace ostrel::platform;
using Result = OwnerCheck::Result;

namespace {

struct Services {
    ostrel::testsupport::TempDir folder{"ostrel-pam"};
    Services()
    {
        std::ofstream(folder / "permit") << "auth required pam_permit.so\naccount required pam_permit.so\n";
        std::ofstream(folder / "deny") << "auth required pam_deny.so\naccount required pam_permit.so\n";
        std::ofstream(folder / "expired") << "auth required pam_permit.so\naccount required pam_deny.so\n";
        std::ofstream(folder / "unix") << "auth required pam_unix.so\naccount required pam_unix.so\n";
    }
    OwnerCheck::Options options(const std::string& service, std::optional<std::string> user = std::nullopt) const
    {
        return {service, std::move(user), folder.path()};
    }
};

} // namespace

TEST(OwnerCheck, EachServiceGivesItsResult)
{
    Services services;
    const auto answer = [](const OwnerCheck::Prompt&) { return std::optional<std::string>("x"); };
    struct Case { const char* service; Result result; };
    for (const auto& c : {Case{"permit", Result::Ok}, Case{"deny", Result::Failed}, Case{"expired", Result::Failed},
                          Case{"no-such-service", Result::Unavailable}}) {
        SCOPED_TRACE(c.service);
        EXPECT_EQ(OwnerCheck::verify(answer, {}, services.options(c.service)), c.result);
    }
}

TEST(OwnerCheck, TheLoginPasswordOfARealAccount)
{
    const auto& account = ostrel::testsupport::sshTestAccount();
    if (!account.password)
        GTEST_SKIP() << "the test account exists only when the tests run as root";
    Services services;
    std::vector<OwnerCheck::Prompt> asked;
    const auto answering = [&](std::optional<std::string> typed) {
        return [&asked, typed](const OwnerCheck::Prompt& prompt) {
            asked.push_back(prompt);
            return typed;
        };
    };
    EXPECT_EQ(OwnerCheck::verify(answering(*account.password), {}, services.options("unix", account.user)), Result::Ok);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].secret);
    EXPECT_FALSE(asked[0].text.empty());
    EXPECT_EQ(OwnerCheck::verify(answering("not the password"), {}, services.options("unix", account.user)),
              Result::Failed);
    // Cancelling the dialog is a failed check, not a missing one.
    EXPECT_EQ(OwnerCheck::verify(answering(std::nullopt), {}, services.options("unix", account.user)), Result::Failed);
    EXPECT_EQ(OwnerCheck::verify(answering("x"), {}, services.options("unix", "ostrel-nobody-by-this-name")),
              Result::Unavailable);
}

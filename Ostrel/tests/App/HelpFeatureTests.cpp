#include "QtApp.h"

#include "Ostrel/App/ShellFeatures.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelPlatform/Paths.h"

#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

using namespace ostrel;
using namespace ostrel::app;

TEST(HelpFeature, OpensTheLocalPageAtASectionThroughAPrivateRedirect)
{
    std::vector<std::string> opened;
    HelpFeature::setOpener([&](const std::string& target) { opened.push_back(target); });
    const auto page = HelpFeature::offlinePage();
    ASSERT_TRUE(page);   // the help shipped with the program

    HelpFeature::open(std::nullopt, "ostrel.invalid");
    HelpFeature::open(std::string("keys"), "ostrel.invalid");
    HelpFeature::open(std::string("not a section"), "ostrel.invalid");   // refused: the page itself
    HelpFeature::setOpener(nullptr);

    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[0], page->string());
    EXPECT_EQ(opened[2], page->string());
    const std::filesystem::path redirect = opened[1];
    EXPECT_EQ(redirect.filename(), "open.html");
    EXPECT_EQ(redirect.parent_path().parent_path(), platform::Paths::privateTemp());
    struct stat info {};
    ASSERT_EQ(::stat(redirect.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    std::stringstream text;
    text << std::ifstream(redirect).rdbuf();
    EXPECT_NE(text.str().find("#keys"), std::string::npos);
}

namespace {

class Notices : public AlertPresenter {
public:
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        shown.push_back(alert);
        return {size_t{0}, false, {}};
    }
    std::vector<Alert> shown;
};

} // namespace

// With no browser for the page the desktop's opener fails, and Help did nothing visible.
TEST(HelpFeature, SaysWhereThePageIsWhenNoBrowserOpensIt)
{
    test::qtApp();
    struct Case {
        const char* name;
        const char* opener;   // the desktop's xdg-open, or none at all
        bool told;
    };
    const Case cases[] = {
        {"the opener finds no browser", "#!/bin/sh\nexit 3\n", true},
        {"there is no opener", nullptr, true},
        {"a browser opens it", "#!/bin/sh\nexit 0\n", false},
    };
    const std::string savedPath = std::getenv("PATH");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir bin("ostrel-opener");
        const auto pidFile = bin.path() / "pid";
        if (c.opener) {
            // The opener names itself first, so the test knows when it has ended.
            std::ofstream(bin.path() / "xdg-open") << "#!/bin/sh\necho $$ > '" << pidFile.string() << "'\n"
                                                   << (c.opener + std::strlen("#!/bin/sh\n"));
            std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
        }
        ::setenv("PATH", bin.path().c_str(), 1);
        auto notices = std::make_shared<Notices>();
        Prompts::setPresenter(notices);
        HelpFeature::open(std::nullopt, "ostrel.invalid");
        if (c.told) {
            EXPECT_TRUE(test::waitFor([&] { return !notices->shown.empty(); }, std::chrono::seconds(20)));
        } else {
            // Once the opener is reaped its answer is on its way: a notice would follow at once.
            const auto reaped = [&] {
                std::ifstream in(pidFile);
                pid_t pid = 0;
                return in >> pid && pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
            };
            EXPECT_TRUE(test::waitFor(reaped, std::chrono::seconds(20)));
            test::waitFor([] { return false; }, std::chrono::milliseconds(200));
        }
        Prompts::setPresenter(nullptr);
        ::setenv("PATH", savedPath.c_str(), 1);
        ASSERT_EQ(notices->shown.size(), c.told ? 1u : 0u);
        if (c.told) {
            EXPECT_EQ(notices->shown[0].messageText, "Couldn't open the help");
            EXPECT_NE(notices->shown[0].informativeText.find(HelpFeature::offlinePage()->string()), std::string::npos);
        }
    }
}

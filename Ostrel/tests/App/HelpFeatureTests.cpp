#include "QtApp.h"

#include "Ostrel/App/ShellFeatures.h"
#include "OstrelPlatform/Paths.h"

#include <gtest/gtest.h>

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

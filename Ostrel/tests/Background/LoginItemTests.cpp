#include "Ostrel/Background/LoginItem.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"

#include <gtest/gtest.h>

using namespace ostrel::app;

TEST(LoginItem, AutostartEntryAppearsAndGoes)
{
    const auto entry = LoginItem::entryPath();
    EXPECT_EQ(entry.parent_path(), ostrel::platform::Paths::configHome() / "autostart");
    EXPECT_FALSE(LoginItem::isOn());

    EXPECT_EQ(LoginItem::set(true, std::filesystem::path("/opt/My \"Apps\"/ostrel")), std::nullopt);
    EXPECT_TRUE(LoginItem::isOn());
    const auto text = ostrel::platform::Files::readText(entry);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Exec=\"/opt/My \\\"Apps\\\"/ostrel\" --background\n"), std::string::npos) << *text;
    EXPECT_EQ(text->rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text->find("\nIcon=app.ostrel.Ostrel\n"), std::string::npos) << *text;

    EXPECT_EQ(LoginItem::set(false, std::filesystem::path("/opt/ostrel")), std::nullopt);
    EXPECT_FALSE(LoginItem::isOn());
    EXPECT_EQ(LoginItem::set(false, std::filesystem::path("/opt/ostrel")), std::nullopt);   // already off

    EXPECT_EQ(LoginItem::set(true, std::nullopt), "Start at login needs the installed app.");
    EXPECT_FALSE(LoginItem::isOn());
    EXPECT_TRUE(LoginItem::available());
}

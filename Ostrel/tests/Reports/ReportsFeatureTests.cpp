#include "QtApp.h"

#include "Ostrel/Reports/ReportsFeature.h"

#include "OstrelAppCore/Settings/AppSettings.h"
#include "OstrelAppCore/Reports/ErrorReports.h"
#include "OstrelPlatform/Paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <thread>

using namespace ostrel::app;
using ostrel::core::AppSettings;

namespace {

struct Applied {
    bool enabled;
    std::string version;
    std::string id;
    bool debugBuild;
    friend bool operator==(const Applied&, const Applied&) = default;
};

std::string readAll(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TEST(ReportsFeature, CrashReportsFollowTheSettingsOutsideTheDemo)
{
    for (bool demo : {false, true}) {
        SCOPED_TRACE(demo ? "demo" : "normal");
        auto settings = std::make_shared<AppSettings>(ostrel::platform::Paths::dataFolder() / (demo ? "d.json" : "n.json"));
        auto applied = std::make_shared<std::vector<Applied>>();
        ReportsFeature::start(settings, {demo, [applied](bool on, const std::string& v, const std::string& id, bool debug) {
                                             applied->push_back({on, v, id, debug});
                                         }, "1.2.3"});
        const std::string id = settings->crashReportId();
        EXPECT_FALSE(id.empty());
        ASSERT_EQ(applied->size(), 1u);
        EXPECT_EQ(applied->back(), (Applied{!demo, "1.2.3", id, false}));
        EXPECT_EQ(ostrel::core::ErrorReports::version(), "1.2.3");

        // Off, then an unrelated change, then on again: each re-applies on the main queue.
        settings->setCrashReports(false);
        ASSERT_TRUE(test::waitFor([&] { return applied->size() == 2; }));
        EXPECT_FALSE(applied->back().enabled);
        settings->setTheme("light");
        ASSERT_TRUE(test::waitFor([&] { return applied->size() == 3; }));
        EXPECT_FALSE(applied->back().enabled);
        settings->setCrashReports(true);
        ASSERT_TRUE(test::waitFor([&] { return applied->size() == 4; }));
        EXPECT_EQ(applied->back(), (Applied{!demo, "1.2.3", id, false}));
    }
    ostrel::core::ErrorReports::setVersion("0.0.0");
}

TEST(ReportsFeature, UncaughtReportNamesTheExceptionType)
{
    const auto report = ReportsFeature::uncaughtReport("int", std::nullopt, {});
    EXPECT_EQ(report.type, "UncaughtException int");
    EXPECT_EQ(report.message, "");
    EXPECT_EQ(report.key, "UncaughtException|int");
    EXPECT_EQ(ReportsFeature::uncaughtReport("std::runtime_error", "see /home/alice/notes", {}).message, "see <path>");
    EXPECT_TRUE(ReportsFeature::crashReportsEnabled(false, true));
    EXPECT_FALSE(ReportsFeature::crashReportsEnabled(true, true));
    EXPECT_FALSE(ReportsFeature::crashReportsEnabled(false, false));
}

namespace {

[[noreturn]] void earlierHandler()
{
    std::cerr << "earlier handler ran" << std::endl;
    std::abort();
}

} // namespace

TEST(ReportsFeatureDeathTest, UncaughtExceptionsAreLoggedAndTheEarlierHandlerRuns)
{
    GTEST_FLAG_SET(death_test_style, "fast");   // the child writes into this test's home
    const auto logFile = ostrel::platform::Paths::logsFolder() / "uncaught.log";
    struct Case { const char* name; std::function<void()> raise; const char* entry; };
    const Case cases[] = {
        {"with a reason", [] { throw std::runtime_error("boom in /home/alice/x"); },
         "UncaughtException std::runtime_error: boom in <path>\n"},
        {"without one", [] { throw 42; }, "UncaughtException int: \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(logFile);
        EXPECT_DEATH(
            {
                ostrel::core::ErrorReports::setLogPath(logFile);
                std::set_terminate(earlierHandler);
                auto settings = std::make_shared<AppSettings>(ostrel::platform::Paths::dataFolder() / "s.json");
                ReportsFeature::start(settings, {false, [](bool, const std::string&, const std::string&, bool) {}, "9.9.9"});
                std::thread(c.raise).join();
            },
            "earlier handler ran");
        EXPECT_NE(readAll(logFile).find(std::string("Ostrel 9.9.9  ") + c.entry), std::string::npos) << readAll(logFile);
    }
}

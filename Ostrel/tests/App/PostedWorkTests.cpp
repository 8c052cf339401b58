// What is still posted when the run ends goes while the application is whole: dropped, not
// run, and the work its going posts is dropped with it. The run holds the drop first of all.

#include "Ostrel/App/PostedWork.h"

#include "QtApp.h"
#include "OstrelSourceDir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

namespace ostrel::app {
namespace {

struct Counts {
    int ran = 0;
    int gone = 0;
};

// Work whose going posts one more piece of work, as a window's deleteLater in a destructor does.
void postWork(Counts& counts, bool postsAsItGoes)
{
    struct Held {
        Held(Counts& counts, bool postsAsItGoes) : counts(&counts), postsAsItGoes(postsAsItGoes) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        Counts* counts;
        bool postsAsItGoes;
        ~Held()
        {
            ++counts->gone;
            if (postsAsItGoes)
                postWork(*counts, false);
        }
    };
    auto held = std::make_shared<Held>(counts, postsAsItGoes);
    ASSERT_TRUE(QMetaObject::invokeMethod(
        QCoreApplication::instance(), [held, &counts] { ++counts.ran; }, Qt::QueuedConnection));
}

TEST(PostedWork, WhatIsLeftPostedAtTheEndGoesWithoutRunningAndTakesWhatItPostsWithIt)
{
    test::qtApp();
    Counts counts;
    {
        const PostedWorkDrop drop;
        postWork(counts, true);
        postWork(counts, true);
    }
    EXPECT_EQ(counts.gone, 4) << "posted work was left for the application's own end";
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(counts.ran, 0);
    EXPECT_EQ(counts.gone, 4);
}

TEST(PostedWork, TheRunHoldsTheDropRightAfterItsApplication)
{
    std::ifstream file(std::filesystem::path(OSTREL_SOURCE_DIR) / "Ostrel/App/OstrelApp.cpp");
    ASSERT_TRUE(file) << "the source was not found under " << OSTREL_SOURCE_DIR;
    std::stringstream text;
    text << file.rdbuf();
    // Declared after the application, so it goes before it, and before everything else the run
    // makes, so it goes after them: comments between are allowed, nothing else.
    static const std::regex held(R"(QApplication application\(argc, argv\);\s*(//[^\n]*\n\s*)*const PostedWorkDrop \w+;)");
    EXPECT_TRUE(std::regex_search(text.str(), held));
}

} // namespace
} // namespace ostrel::app

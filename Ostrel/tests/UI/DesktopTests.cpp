#include "QtApp.h"

#include "Ostrel/UI/Desktop.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <gtest/gtest.h>

using namespace ostrel::app;
using namespace std::chrono_literals;

TEST(Desktop, ASecretOnTheClipboardIsMarkedAndClearedLaterUnlessReplaced)
{
    test::qtApp();
    auto* clipboard = QGuiApplication::clipboard();
    Desktop::copySecret("ABCD-EFGH", 100ms);
    EXPECT_EQ(clipboard->text(), "ABCD-EFGH");
    EXPECT_EQ(clipboard->mimeData()->data("x-kde-passwordManagerHint"), "secret");
    EXPECT_TRUE(test::waitFor([&] { return clipboard->text().isEmpty(); }, 5s));

    // Something else copied meanwhile stays.
    Desktop::copySecret("ABCD-EFGH", 100ms);
    clipboard->setText("the person's own text");
    bool cleared = false;
    test::waitFor([&] { return cleared = clipboard->text().isEmpty(); }, 500ms);
    EXPECT_FALSE(cleared);
    EXPECT_EQ(clipboard->text(), "the person's own text");
}

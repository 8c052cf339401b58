// The completion popup: its size rules, when the detail box, hint and footer are drawn, clicks
// that leave the keyboard focus in the terminal, and pictures of a full popup in both
// appearances (offscreen and on the X server).

#include "Ostrel/Completion/CompletionPopup.h"
#include "Ostrel/UI/Theme.h"
#include "Ostrel/tests/QtApp.h"
#include "OstrelTerminalView/TerminalView.h"

#include <QDir>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
using complete::Suggestion;
using complete::SuggestionKind;

namespace {

Suggestion row(const char16_t* text, SuggestionKind kind, std::optional<complete::Text> description = std::nullopt,
               std::optional<complete::Text> detail = std::nullopt, const char16_t* display = u"")
{
    Suggestion s;
    s.text = text;
    s.display = display;
    s.kind = kind;
    s.description = std::move(description);
    s.detail = std::move(detail);
    return s;
}

std::vector<Suggestion> eightRows()
{
    return {row(u"status", SuggestionKind::subcommand, u"Show the working tree status",
                u"Usage: status [options] [<pathspec...>]\n12 options; type - to see them."),
            row(u"stash", SuggestionKind::subcommand, u"Stash the changes in a dirty working directory"),
            row(u"--short", SuggestionKind::option, u"Give the output in the short format"),
            row(u"src/", SuggestionKind::folder), row(u"setup.py", SuggestionKind::file),
            row(u"git status --short", SuggestionKind::history, u"History, used 14 times"),
            row(u"deploy@web01:", SuggestionKind::host, u"Web (port 2222)"),
            row(u"", SuggestionKind::hint, u"Shows what --delete would remove without changing anything.", std::nullopt,
                u"Add --dry-run")};
}

bool near(const QColor& a, const QColor& b, int tolerance)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

bool shows(const QImage& image, const QColor& color, int tolerance = 30)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (near(image.pixelColor(x, y), color, tolerance))
                return true;
    return false;
}

struct PopupFixture {
    // The application comes before any widget, also when a test runs alone.
    struct Application {
        Application() { qtApp(); }
    } application;
    CompletionPopupModel model;
    QWidget parent;
    CompletionPopup* popup;
    PopupFixture()
    {
        popup = new CompletionPopup(model, &parent);
        parent.resize(900, 600);
    }
    QSize size() const { return popup->sizeHint(); }
};

} // namespace

TEST(CompletionPopup, SizeFollowsTheContentWithinItsLimits)
{
    PopupFixture f;
    f.model.footer.set("Careful.");
    const QSize footerOnly = f.size();
    EXPECT_EQ(footerOnly.width(), CompletionPopup::MinWidth);

    f.model.rows.set({row(u"ls", SuggestionKind::command)});
    const QSize withRow = f.size();
    EXPECT_GT(withRow.height(), footerOnly.height());   // the row and the key hint
    EXPECT_EQ(f.popup->rowRects().size(), 1u);

    // A long title is cut at 240 points; with a long description the box stops at 560.
    f.model.rows.set({row(std::u16string(200, u'x').c_str(), SuggestionKind::file)});
    EXPECT_LT(f.size().width(), CompletionPopup::MaxWidth);
    EXPECT_GE(f.size().width(), CompletionPopup::MaxTitleWidth);
    f.model.rows.set({row(u"x", SuggestionKind::file, std::u16string(300, u'd'))});
    EXPECT_EQ(f.size().width(), CompletionPopup::MaxWidth);

    // A long footer wraps: the box grows taller, never wider.
    f.model.rows.set({});
    std::string words;
    for (int i = 0; i < 200; ++i)
        words += "word ";
    f.model.footer.set(words);
    EXPECT_EQ(f.size().width(), CompletionPopup::MaxWidth);
    EXPECT_GT(f.size().height(), 3 * footerOnly.height());
}

TEST(CompletionPopup, DetailBoxOnlyForASelectedRowWithSomethingToSay)
{
    PopupFixture f;
    f.model.rows.set({row(u"status", SuggestionKind::subcommand, u"Show the status", u"Usage: status"),
                      row(u"x", SuggestionKind::file, u"  \n "), row(u"", SuggestionKind::argument, u"d", {}, u"")});
    const int withDetail = f.size().height();
    EXPECT_TRUE(f.model.showsDetailBox());
    f.model.index.set(1);   // only white space to say
    EXPECT_FALSE(f.model.showsDetailBox());
    EXPECT_LT(f.size().height(), withDetail);
    for (const int64_t outside : {-1, 3}) {
        f.model.index.set(outside);
        EXPECT_FALSE(f.model.selected());
        EXPECT_FALSE(f.model.showsDetailBox());
        EXPECT_EQ(f.popup->rowRects().size(), 3u);
    }
    f.model.index.set(0);
    f.model.showDetail.set(false);
    EXPECT_FALSE(f.model.showsDetailBox());

    // The labels of the kinds; an empty display shows the text.
    EXPECT_STREQ(kindLook(SuggestionKind::argument).label, "");
    EXPECT_STREQ(kindLook(SuggestionKind::hint).label, "");
    EXPECT_STREQ(kindLook(SuggestionKind::history).label, "From your history");
    EXPECT_STREQ(kindLook(SuggestionKind::host).symbol, "server.rack");
    EXPECT_EQ(rowTitle(row(u"text", SuggestionKind::file)), "text");
    EXPECT_EQ(rowTitle(row(u"text", SuggestionKind::file, {}, {}, u"shown")), "shown");
}

TEST(CompletionPopup, ClicksPickARowAndLeaveTheFocusInTheTerminal)
{
    qtApp();
    CompletionPopupModel model;
    terminal::TerminalView view;
    view.resize(800, 400);
    auto* popup = new CompletionPopup(model, &view);
    model.rows.set(eightRows());
    popup->setGeometry(QRect(QPoint(20, 20), popup->sizeHint()));
    view.show();
    view.activateWindow();
    view.setFocus();
    ASSERT_TRUE(waitFor([&] { return view.hasFocus(); }));
    popup->show();

    const auto rects = popup->rowRects();
    ASSERT_EQ(rects.size(), 8u);
    QTest::mouseClick(popup, Qt::LeftButton, {}, rects[2].center());   // no `picked`: nothing
    std::vector<int64_t> picked;
    model.picked = [&](int64_t at) { picked.push_back(at); };
    QTest::mouseClick(popup, Qt::LeftButton, {}, rects[5].center());
    QTest::mouseClick(popup, Qt::LeftButton, {}, QPoint(popup->width() / 2, popup->height() - 3));   // the footer area
    EXPECT_EQ(picked, std::vector<int64_t>{5});
    EXPECT_TRUE(view.hasFocus());
    EXPECT_EQ(popup->focusPolicy(), Qt::NoFocus);
}

// Eight rows with a detail box and a danger footer, drawn in both appearances and saved for a
// person to look at (not committed).
TEST(CompletionPopup, PicturesInBothAppearances)
{
    PopupFixture f;
    f.model.rows.set(eightRows());
    f.model.footer.set("Deletes the whole file system: every file on this computer.");
    f.model.footerIsDanger.set(true);
    for (const char* theme : {"dark", "light"}) {
        SCOPED_TRACE(theme);
        ThemeController::apply(theme);
        f.popup->resize(f.popup->sizeHint());
        QImage image(f.popup->size(), QImage::Format_ARGB32);
        image.fill(Theme::bg());
        f.popup->render(&image);
        EXPECT_TRUE(shows(image, Theme::raised(), 2));
        EXPECT_TRUE(shows(image, Theme::hover(), 2));     // the selected row
        EXPECT_TRUE(shows(image, Theme::danger()));       // the footer
        EXPECT_TRUE(shows(image, Theme::accent()));       // icons and the detail title
        const QString folder = QStringLiteral(OSTREL_TEST_ARTIFACTS);
        QDir().mkpath(folder);
        EXPECT_TRUE(image.save(folder + "/completion-popup-" + theme + ".png"));
    }
}

TEST(CompletionPopup, OverATerminalOnAScreen)
{
    qtApp();
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    for (const char* theme : {"dark", "light"}) {
        SCOPED_TRACE(theme);
        ThemeController::apply(theme);
        CompletionPopupModel model;
        terminal::TerminalView view;
        view.resize(820, 460);
        view.move(40, 40);
        auto* popup = new CompletionPopup(model, &view);
        model.rows.set(eightRows());
        model.footer.set("Deletes the whole file system: every file on this computer.");
        model.footerIsDanger.set(true);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        view.activateWindow();
        view.setFocus();
        popup->setGeometry(QRect(QPoint(24, 24), popup->sizeHint()));
        popup->show();
        ASSERT_TRUE(waitFor([&] { return view.hasFocus() && popup->isVisible(); }));
        QTest::mouseClick(popup, Qt::LeftButton, {}, popup->rowRects()[3].center());
        QCoreApplication::processEvents();
        EXPECT_TRUE(view.hasFocus());
        const QImage shot =
            view.screen()->grabWindow(0, view.x(), view.y(), view.width(), view.height()).toImage();
        EXPECT_TRUE(shows(shot, Theme::danger()));
        EXPECT_TRUE(shows(shot, Theme::raised(), 2));
        const QString folder = QStringLiteral(OSTREL_TEST_ARTIFACTS);
        QDir().mkpath(folder);
        EXPECT_TRUE(shot.save(folder + "/screen-completion-popup-" + theme + ".png"));
    }
}

// The line under the rows counts what was left out, and says when the folder was not read to
// its end: then the count is only of what was read.
TEST(CompletionPopup, TheMoreLineSaysWhenTheFolderWasNotReadToItsEnd)
{
    struct Case { int64_t count; bool unfinished; const char* line; };
    const Case cases[] = {
        {0, false, ""},
        {1, false, "and 1 more: type more of the name"},
        {1412, false, "and 1,412 more: type more of the name"},
        {0, true, "and perhaps more: the folder was not read to its end"},
        {1234567, true, "and at least 1,234,567 more: the folder was not read to its end"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CompletionPopupModel::moreLine(c.count, c.unfinished), c.line) << c.count << " " << c.unfinished;
}

// The chat answer's view of a huge answer, offscreen: all of its text stands, in paragraphs the
// view can lay out a little at a time, never cut inside a character as seen, and a flood of
// command boxes stops at the view's bound with the rest shown as the text it came as.

#include "QtApp.h"

#include "Ostrel/Assistant/ChatModel.h"
#include "Ostrel/Assistant/ChatPanel.h"

#include <gtest/gtest.h>

#include <QScrollArea>

#include <algorithm>
#include <cmath>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;

namespace {

template <class T> std::vector<T*> all(const QWidget& root)
{
    std::vector<T*> out;
    for (auto* child : root.findChildren<QWidget*>())
        if (auto* typed = dynamic_cast<T*>(child))
            out.push_back(typed);
    return out;
}

std::string repeated(const std::string& unit, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

} // namespace

TEST(AnswerView, AHugeAnswerStandsWholeInBoundedParagraphs)
{
    qtApp();
    struct Run {
        const char* name;
        std::string text;
        QString neverStartsALine;   // what belongs to the character before it
    };
    const Run runs[] = {
        {"words", repeated("disk full ", 700), {}},
        {"combining marks", repeated("e\xCC\x81", 3000), QString::fromUtf8("\xCC\x81")},
        {"ideographs and a skin tone", repeated("\xE7\xA3\x81\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1500),
         QString::fromUtf8("\xF0\x9F\x8F\xBD")},
        {"a family joined by joiners", repeated("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", 1500),
         QString::fromUtf8("\xE2\x80\x8D")},
        // Nothing but marks, or one joined chain: no character ends anywhere, and still the
        // paragraph is cut.
        {"marks alone", repeated("\xCC\x81", 5000), {}},
        {"an endless joined chain", repeated("a\xE2\x80\x8D", 3000), {}},
    };
    auto chat = ChatModel::make(nullptr, nullptr, nullptr);
    auto answer = std::make_shared<ChatAnswer>();
    std::vector<ai::AnswerBlock> blocks;
    for (const auto& run : runs)
        blocks.push_back({ai::BlockKind::Prose, run.text, std::nullopt, std::nullopt});
    const size_t commands = AnswerView::MaxBoxes + 10;
    for (size_t i = 0; i < commands; ++i) {
        blocks.push_back({ai::BlockKind::Prose, "Step " + std::to_string(i) + ":", std::nullopt, std::nullopt});
        blocks.push_back({ai::BlockKind::Command, "echo " + std::to_string(i), std::string("local"), std::nullopt});
    }
    answer->blocks.set(blocks);
    answer->meta.set("Model a");
    QScrollArea list;
    list.setWidgetResizable(true);
    auto* view = new AnswerView(answer, chat);
    list.setWidget(view);
    list.resize(ChatPanelView::Width, 700);
    list.show();

    const auto shownText = [&] {
        QString all;
        for (auto* text : ::all<LiveText>(*view))
            all += text->text() + QLatin1Char('\n');
        return all;
    };
    // Long texts come in slices over several turns: all of it, in the end.
    const QString last = "echo " + QString::number(commands - 1);
    const auto whole = [&] {
        const QString unbroken = shownText().remove(QLatin1Char('\n'));
        return unbroken.contains(last) && std::all_of(std::begin(runs), std::end(runs), [&](const Run& run) {
                   return unbroken.contains(QString::fromStdString(run.text));
               });
    };
    ASSERT_TRUE(waitFor(whole, std::chrono::seconds(30)));

    // The first boxes are boxes, in order; the ones past the bound stand as fenced text.
    const auto boxes = all<CommandBox>(*view);
    ASSERT_EQ(boxes.size(), AnswerView::MaxBoxes);
    for (size_t i = 0; i < boxes.size(); ++i)
        EXPECT_EQ(boxes[i]->line(), "echo " + std::to_string(i));
    QString joined = shownText();
    const QString first = QString::number(AnswerView::MaxBoxes);
    EXPECT_TRUE(joined.contains("```\necho " + first + "\n```\n\nStep " + QString::number(AnswerView::MaxBoxes + 1) + ":"))
        << joined.right(300).toStdString();

    size_t ownViews = 0;   // each run stands in its own view, so its own rule is checked
    for (auto* text : all<LiveText>(*view)) {
        // Tall enough for every line it holds.
        EXPECT_GE(text->height(), static_cast<int>(std::floor(text->document()->size().height())));
        const QString shown = text->text();
        const Run* own = nullptr;
        for (const auto& run : runs)
            if (QString(shown).remove(QLatin1Char('\n')) == QString::fromStdString(run.text))
                own = &run;
        ownViews += own != nullptr;
        for (const QString& line : shown.split(QLatin1Char('\n'))) {
            EXPECT_LE(line.toUcs4().size(), LiveText::MaxLine);
            if (own && !own->neverStartsALine.isEmpty()) {
                EXPECT_FALSE(line.startsWith(own->neverStartsALine)) << own->name;
            }
        }
    }
    EXPECT_EQ(ownViews, std::size(runs));
}

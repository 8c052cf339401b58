// The chat answer's view of a huge answer, offscreen: all of its text stands, in paragraphs the
// view can lay out a little at a time, never cut inside a character as seen, and a flood of
// command boxes stops at the view's bound with the rest shown as the text it came as.

#include "QtApp.h"

#include "Ostrel/Assistant/ChatModel.h"
#include "Ostrel/Assistant/ChatPanel.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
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

// Ten times a long answer's tool rounds (ten rounds of sixteen calls): each new tool line is one
// more row, and the rows shown already, the streaming text and the status line stay the widgets
// they were, so an answer of many cheap calls costs each line once and not the whole answer
// again per line.
TEST(AnswerView, AToolLineAddsOneRowAndKeepsTheRest)
{
    qtApp();
    auto chat = ChatModel::make(nullptr, nullptr, nullptr);
    auto answer = std::make_shared<ChatAnswer>();
    answer->live.set("Looking at your clients.");
    QScrollArea list;
    list.setWidgetResizable(true);
    auto* view = new AnswerView(answer, chat);
    list.setWidget(view);
    list.resize(ChatPanelView::Width, 700);
    list.show();
    ASSERT_TRUE(waitFor([&] { return view->liveText() != nullptr; }, std::chrono::seconds(5)));
    const QPointer<LiveText> live = view->liveText();
    const auto toolRows = [&] {
        std::vector<QLabel*> rows;
        for (auto* label : all<QLabel>(*view))
            if (label->text().startsWith(QString::fromUtf8("\u00B7 ")))
                rows.push_back(label);
        return rows;
    };
    std::vector<std::string> lines;
    QPointer<QLabel> first;
    constexpr size_t Calls = 1600;
    for (size_t i = 0; i < Calls; ++i) {
        lines.push_back("Listed clients " + std::to_string(i));
        answer->toolLines.set(lines);
        answer->meta.set("Listed clients");
        if (i == 0) {
            QCoreApplication::processEvents();
            ASSERT_EQ(toolRows().size(), 1u);
            first = toolRows().front();
        }
    }
    waitFor([] { return false; }, std::chrono::milliseconds(100));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const auto rows = toolRows();
    ASSERT_EQ(rows.size(), Calls);
    EXPECT_EQ(rows.back()->text().toStdString(), "\u00B7 Listed clients " + std::to_string(Calls - 1));
    EXPECT_TRUE(first) << "the first tool line was made again";
    EXPECT_TRUE(live) << "the streaming text was made again for a tool line";
    EXPECT_EQ(view->liveText(), live.data());
}

// Nothing in an answer takes the keyboard on a click: its buttons (Copy, Insert, an action,
// Put on prompt) are for the pointer, so the person's next line goes to the question field.
TEST(AnswerView, NoButtonInAnAnswerTakesTheKeyboard)
{
    qtApp();
    auto chat = ChatModel::make(nullptr, nullptr, nullptr);
    auto answer = std::make_shared<ChatAnswer>();
    answer->proposals.set({std::make_shared<ChatProposal>(ChatProposal{"ls", "Local", {}, {}})});
    answer->blocks.set({{ai::BlockKind::Prose, "Try:", std::nullopt, std::nullopt},
                        {ai::BlockKind::Command, "ls -la", std::string("local"), std::nullopt},
                        {ai::BlockKind::Action, "", std::nullopt, ai::AssistantAction{"snippets", {}, {}, {}}}});
    AnswerView view(answer, chat);
    view.resize(ChatPanelView::Width, 700);
    view.show();
    ASSERT_TRUE(waitFor([&] { return !all<CommandBox>(view).empty() && !all<ActionButton>(view).empty(); },
                        std::chrono::seconds(5)));
    const auto buttons = all<QAbstractButton>(view);
    EXPECT_GE(buttons.size(), 4u);   // Copy, Insert, the action, Put on prompt
    for (auto* button : buttons)
        EXPECT_EQ(button->focusPolicy(), Qt::NoFocus) << button->text().toStdString();
}

// A conversation that grows gains rows for its new items only: the answers shown already stay the
// views they were, however many questions follow (ten times a long session's).
TEST(AnswerView, TheConversationKeepsItsAnswersAsItGrows)
{
    qtApp();
    auto chat = ChatModel::make(nullptr, nullptr, nullptr);
    ChatPanelBody body(chat, nullptr, {});
    auto items = chat->items.get();
    items.push_back(ChatItem::mine("first"));
    items.push_back(ChatItem::of(std::make_shared<ChatAnswer>()));
    chat->items.set(items);
    ASSERT_EQ(all<AnswerView>(*body.list()).size(), 1u);
    const QPointer<AnswerView> firstAnswer = all<AnswerView>(*body.list()).front();
    constexpr size_t Questions = 1000;
    for (size_t i = 0; i < Questions; ++i) {
        items.push_back(ChatItem::mine("again " + std::to_string(i)));
        items.push_back(ChatItem::of(std::make_shared<ChatAnswer>()));
        chat->items.set(items);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(firstAnswer) << "an answer shown already was made again";
    EXPECT_EQ(all<AnswerView>(*body.list()).size(), Questions + 1);
    // A cleared conversation starts again from its hint.
    chat->clear();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(firstAnswer);
    EXPECT_TRUE(all<AnswerView>(*body.list()).empty());
}

// Cutting assistant answers into "reply" fragments: the sizes at and past each limit, texts
// whose characters take several bytes or escapes, surrogate pairs at a cut, the 60,000-unit
// and 24-fragment limits with the cut note, and a property over generated answers.

#include "OstrelPhoneControl/PhoneMessages.h"
#include "OstrelPhoneControl/ReplyFragments.h"
#include "OstrelPlatform/Text.h"

#include <gtest/gtest.h>

#include <random>

using namespace ostrel::phonecontrol;
using Fragment = ReplyFragments::Fragment;
namespace Text = ostrel::platform::Text;

namespace {

const std::string AskId = "5f2b1c9e-3a47-4d8e-9b61-0c7f2e8a4d13";
const std::string Emoji = "\xF0\x9F\x98\x80";   // outside the basic plane: two code units
const std::string Euro = "\xE2\x82\xAC";         // three UTF-8 bytes
const std::string Note(ReplyFragments::cutNote);

std::string repeat(std::string_view piece, size_t count)
{
    std::string out;
    out.reserve(piece.size() * count);
    for (size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// Everything a stream hands out for these pieces: nextFull after each add, then finish.
std::vector<Fragment> stream(const std::vector<std::string>& pieces)
{
    ReplyFragments::Stream s(AskId);
    std::vector<Fragment> out;
    for (const auto& piece : pieces) {
        s.add(piece);
        while (auto f = s.nextFull())
            out.push_back(*f);
    }
    for (auto& f : s.finish())
        out.push_back(f);
    EXPECT_EQ(s.sent(), static_cast<int64_t>(out.size()));
    return out;
}

// Fragments as (text, final) after checking that they are numbered 0, 1, ... with one final last.
std::vector<std::pair<std::string, bool>> texts(const std::vector<Fragment>& fragments)
{
    std::vector<std::pair<std::string, bool>> out;
    for (size_t i = 0; i < fragments.size(); ++i) {
        EXPECT_EQ(fragments[i].seq, static_cast<int64_t>(i));
        EXPECT_EQ(fragments[i].final, i + 1 == fragments.size());
        out.emplace_back(fragments[i].text, fragments[i].final);
    }
    return out;
}

} // namespace

TEST(ReplyFragments, TheListedAnswersCutWhereTheLimitsSay)
{
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> fragments;
    };
    const std::vector<Case> cases = {
        {"empty", {""}, {"(no answer)"}},
        {"nothing added", {}, {"(no answer)"}},
        {"short", {"Hi"}, {"Hi"}},
        {"short pieces wait", {"H", "i", "!"}, {"Hi!"}},
        {"one full", {std::string(6000, 'a')}, {std::string(6000, 'a')}},
        {"one past", {std::string(6001, 'a')}, {std::string(6000, 'a'), "a"}},
        {"five full", {std::string(30000, 'a')}, std::vector<std::string>(5, std::string(6000, 'a'))},
        {"quotes take two bytes", {std::string(6000, '"')}, {std::string(4015, '"'), std::string(1985, '"')}},
        {"an emoji is not split",
         {std::string(5999, 'a') + Emoji + "b"},
         {std::string(5999, 'a'), Emoji + "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, bool>> expected;
        for (size_t i = 0; i < c.fragments.size(); ++i)
            expected.emplace_back(c.fragments[i], i + 1 == c.fragments.size());
        EXPECT_EQ(texts(stream(c.pieces)), expected);
    }
    // The one-shot form gives what a stream gives for one piece.
    EXPECT_EQ(ReplyFragments::split(AskId, std::string(6001, 'a')), stream({std::string(6001, 'a')}));
}

TEST(ReplyFragments, AnswersPastSixtyThousandUnitsEndWithTheCutNoteOnce)
{
    // 200,000 letters: 60,000 accepted, ten full fragments, and the note alone at the end.
    auto letters = texts(stream({std::string(200000, 'a')}));
    ASSERT_EQ(letters.size(), 11u);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(letters[i].first, std::string(6000, 'a'));
    EXPECT_EQ(letters[10].first, Note);

    // Text after the limit is dropped and the note still comes once.
    auto later = texts(stream({std::string(60000, 'a'), "more", "and more"}));
    EXPECT_EQ(later.back().first, Note);
    EXPECT_EQ(later.size(), 11u);

    // 60,000 euro signs meet the limit without passing it; the fragments run out instead.
    ReplyFragments::Stream euros(AskId);
    euros.add(repeat(Euro, 60000));
    EXPECT_FALSE(euros.isCut());
    std::vector<Fragment> all;
    while (auto f = euros.nextFull())
        all.push_back(*f);
    for (auto& f : euros.finish())
        all.push_back(f);
    const auto signs = texts(all);
    ASSERT_EQ(signs.size(), 24u);
    for (size_t i = 0; i < 23; ++i)
        EXPECT_EQ(signs[i].first, repeat(Euro, 2000));
    EXPECT_EQ(signs[23].first, repeat(Euro, 1995) + Note);
    EXPECT_TRUE(euros.finish().empty());

    // Cut at the limit and out of fragments as well: the note is not doubled.
    ReplyFragments::Stream both(AskId);
    both.add(repeat(Euro, 59999));
    both.add(Euro + Euro);
    EXPECT_TRUE(both.isCut());
    while (both.nextFull()) {
    }
    const auto tail = both.finish();
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0].seq, 23);
    EXPECT_EQ(tail[0].text, repeat(Euro, 1995) + Note);
}

TEST(ReplyFragments, ALimitFallingInsideASurrogatePairKeepsThePairWhole)
{
    // The 60,000th unit would be the first half of an emoji: the emoji is dropped whole.
    ReplyFragments::Stream s(AskId);
    s.add(std::string(59999, 'a') + Emoji);
    EXPECT_TRUE(s.isCut());
    std::string joined;
    while (auto f = s.nextFull())
        joined += f->text;
    for (auto& f : s.finish())
        joined += f.text;
    EXPECT_EQ(joined, std::string(59999, 'a') + Note);

    // take() never ends between the halves, and always makes progress.
    const std::u16string emojis = Text::toUtf16(repeat(Emoji, 2000));
    const size_t k = ReplyFragments::take(AskId, 0, emojis, "");
    EXPECT_EQ(k, 3000u);   // 1,500 emoji of four bytes
    EXPECT_EQ(ReplyFragments::take(std::string(8200, 'i'), 0, Text::toUtf16(Emoji + "a"), ""), 2u);
    EXPECT_EQ(ReplyFragments::take(std::string(8200, 'i'), 0, u"ab", ""), 1u);
    EXPECT_EQ(ReplyFragments::take(AskId, 0, u"", ""), 0u);
}

TEST(ReplyFragments, GeneratedAnswersFitTheirMessagesAndComeBackWhole)
{
    const std::vector<std::string> alphabet = {"a", "Z", " ", "\n", "\"", "\\", "/", "\t", "\x01", "\xC3\xA9",
                                               Euro, "\xE6\xBC\xA2", Emoji, "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"};
    const std::vector<std::vector<size_t>> mixes = {{0, 1, 2}, {4, 5}, {11}, {12, 13}, {}};
    std::mt19937 random(20240531);
    for (size_t mix = 0; mix < mixes.size(); ++mix) {
        for (const size_t length : {1u, 700u, 5000u, 21000u, 90000u}) {
            SCOPED_TRACE(testing::Message() << "mix " << mix << " length " << length);
            std::string answer;
            std::vector<std::string> pieces(1);
            size_t units = 0;
            while (units < length) {
                const auto& choice = mixes[mix];
                const size_t pick = choice.empty() ? random() % alphabet.size() : choice[random() % choice.size()];
                answer += alphabet[pick];
                pieces.back() += alphabet[pick];
                units += Text::toUtf16(alphabet[pick]).size();
                if (random() % 97 == 0)
                    pieces.emplace_back();
            }
            const auto fragments = stream(pieces);
            ASSERT_LE(fragments.size(), 24u);
            std::string joined;
            for (const auto& f : fragments) {
                const auto message = PhoneMessages::reply(AskId, f.seq, f.text, f.final,
                                                          "7d444840-9dc0-11d1-b245-5ffdce74fad2",
                                                          PhoneClock::now());
                EXPECT_LE(PhoneMessages::measure(message), PhoneMessages::maxPlaintext);
                EXPECT_LE(f.text.size(), ReplyFragments::maxTextBytes);
                joined += f.text;
            }
            const bool cut = units > ReplyFragments::maxChars || fragments.back().text.ends_with(Note);
            if (!cut) {
                EXPECT_EQ(joined, answer);
            } else {
                ASSERT_TRUE(joined.ends_with(Note));
                const std::string kept = joined.substr(0, joined.size() - Note.size());
                EXPECT_TRUE(answer.starts_with(kept));
                EXPECT_LE(Text::toUtf16(kept).size(), ReplyFragments::maxChars);
            }
        }
    }
}

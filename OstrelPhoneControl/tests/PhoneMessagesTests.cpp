// The phone channel's messages: the byte form, every builder with its limits, the reader with
// its version rule, and the readers of a phone's answers and questions.

#include "OstrelPhoneControl/PhoneErrors.h"
#include "OstrelPhoneControl/PhoneMessages.h"

#include <gtest/gtest.h>

#include <limits>

using namespace ostrel;
using namespace ostrel::phonecontrol;
using data::JSONValue;

namespace {

const std::string Id = "0f8fad5b-d9cb-469f-a165-70867728950e";
const PhoneTime Now = PhoneTime(std::chrono::milliseconds(1'700'000'000'123)) + std::chrono::microseconds(999);

std::string written(const PhoneMessage& message)
{
    return toString(PhoneMessages::bytes(message));
}

const JSONValue* at(const PhoneMessage& message, std::string_view key)
{
    return memberOf(message, key);
}

std::string repeat(std::string_view piece, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

std::optional<Inbound> readText(const std::string& text, bool& newer)
{
    return PhoneMessages::read(asBytes(text), newer);
}

Inbound inbound(const std::string& text)
{
    bool newer = false;
    auto message = readText(text, newer);
    EXPECT_TRUE(message) << text;
    return message.value_or(Inbound{});
}

PhonePrompt plainPrompt()
{
    return PhonePrompt{"allow", "ostrel-mcp", "Run a command", "ls -la /tmp", std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt, false};
}

} // namespace

TEST(PhoneMessages, ByteFormIsCompactSortedUtf8WithSlashesAsTheyAre)
{
    EXPECT_EQ(written(PhoneMessages::unpair(Id, Now)),
              "{\"id\":\"" + Id + "\",\"t\":\"unpair\",\"ts\":1700000000123,\"v\":1}");
    EXPECT_EQ(written(PhoneMessages::reply("a/b", 3, "caf\xC3\xA9 \"x\"\n", true, Id, Now)),
              "{\"ask_id\":\"a/b\",\"final\":true,\"id\":\"" + Id
                  + "\",\"seq\":3,\"t\":\"reply\",\"text\":\"caf\xC3\xA9 \\\"x\\\"\\n\",\"ts\":1700000000123,\"v\":1}");
    // Milliseconds are rounded down, also before 1970.
    EXPECT_EQ(PhoneMessages::ms(PhoneTime(std::chrono::microseconds(-1))), -1);
    EXPECT_EQ(PhoneMessages::ms(Now), 1'700'000'000'123);
}

TEST(PhoneMessages, BytesRefusesMoreThanTheLimitAndMeasureAgreesOrGivesTheLargestSize)
{
    PhoneMessage message = PhoneMessages::unpair(Id, Now);
    const size_t bare = written(message).size() + std::string(",\"pad\":\"\"").size();
    message.set("pad", JSONValue(std::string(PhoneMessages::maxPlaintext - bare, 'x')));
    EXPECT_EQ(PhoneMessages::bytes(message).size(), PhoneMessages::maxPlaintext);
    EXPECT_EQ(PhoneMessages::measure(message), PhoneMessages::maxPlaintext);

    message.set("pad", JSONValue(std::string(PhoneMessages::maxPlaintext - bare + 1, 'x')));
    EXPECT_EQ(PhoneMessages::measure(message), PhoneMessages::maxPlaintext + 1);
    try {
        PhoneMessages::bytes(message);
        ADD_FAILURE() << "not refused";
    } catch (const PhoneCryptoError& error) {
        EXPECT_EQ(error.code(), PhoneCryptoError::tooLong);
    }

    message.set("pad", JSONValue("broken \xFF"));
    EXPECT_EQ(PhoneMessages::measure(message), std::numeric_limits<size_t>::max());
    EXPECT_THROW(PhoneMessages::bytes(message), JSONValue::EncodingError);
}

TEST(PhoneMessages, ReadTakesUpToTheLimitAndTellsANewerVersionApart)
{
    const std::string head = "{\"id\":\"m\",\"t\":\"ping\",\"ts\":5,\"v\":1,\"pad\":\"";
    const std::string full = head + std::string(PhoneMessages::maxPlaintext - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(full.size(), PhoneMessages::maxPlaintext);
    bool newer = true;
    const auto read = readText(full, newer);
    ASSERT_TRUE(read);
    EXPECT_FALSE(newer);
    EXPECT_EQ(read->type, "ping");
    EXPECT_EQ(read->id, "m");
    EXPECT_EQ(read->ts, 5);
    EXPECT_EQ(read->str("pad")->size(), PhoneMessages::maxPlaintext - head.size() - 2);

    struct Case { std::string text; bool read; bool newer; };
    const Case cases[] = {
        {head + std::string(PhoneMessages::maxPlaintext - head.size() - 1, 'x') + "\"}", false, false},
        {R"({"v":2,"t":"ping","id":"m"})", false, true},
        {R"({"v":7.5,"t":"ping","id":"m"})", false, true},
        {R"({"v":0,"t":"ping","id":"m"})", false, false},
        {R"({"v":-1,"t":"ping","id":"m"})", false, false},
        {R"({"t":"ping","id":"m"})", false, false},
        {R"({"v":"1","t":"ping","id":"m"})", false, false},
        {R"({"v":true,"t":"ping","id":"m"})", false, false},
        {R"({"v":1,"t":7,"id":"m"})", false, false},
        {R"({"v":1,"t":"ping"})", false, false},
        {R"({"v":1,"T":"ping","id":"m"})", false, false},
        {R"([{"v":1,"t":"ping","id":"m"}])", false, false},
        {R"({"v":1,"t":"ping","id":"m")", false, false},
        {"{\"v\":1,\"t\":\"p\xFF\",\"id\":\"m\"}", false, false},
        {R"({"v":1,"t":"ping","id":"m"})", true, false},
        {R"({"v":1.0,"t":"ping","id":"m","ts":"12"})", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        bool flag = !c.newer;
        const auto message = readText(c.text, flag);
        EXPECT_EQ(message.has_value(), c.read);
        EXPECT_EQ(flag, c.newer);
        if (message) {
            EXPECT_EQ(message->ts, 0);
        }
    }
}

TEST(PhoneMessages, PromptShortensInUserPerceivedCharactersAndLeavesAbsentMembersOut)
{
    // A family of four: seven code points, one character.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0"
                               "\x9F\x91\xA6";
    struct Case { std::string title; std::string expected; };
    const Case cases[] = {
        {std::string(200, 'a'), std::string(200, 'a')},
        {std::string(201, 'a'), std::string(199, 'a') + "\xE2\x80\xA6"},
        {repeat(family, 200), repeat(family, 200)},
        {repeat(family, 201), repeat(family, 199) + "\xE2\x80\xA6"},
    };
    const auto expires = Now + std::chrono::seconds(300);
    for (const auto& c : cases) {
        PhonePrompt prompt = plainPrompt();
        prompt.title = c.title;
        const auto message = PhoneMessages::prompt(prompt, Id, Now, expires);
        EXPECT_EQ(at(message, "title")->stringValue(), c.expected);
    }

    const auto bare = PhoneMessages::prompt(plainPrompt(), Id, Now, expires);
    for (const char* key : {"tool", "target", "session"})
        EXPECT_EQ(at(bare, key), nullptr) << key;
    EXPECT_EQ(at(bare, "expires_at")->intValue(), PhoneMessages::ms(expires));
    EXPECT_EQ(at(bare, "id")->stringValue(), Id);
    EXPECT_EQ(JSONValue::parse(written(bare)).find("choices")->text(),
              R"(["allow","allow_hour","allow_session","deny"])");

    PhonePrompt full = plainPrompt();
    full.tool = std::string(300, 't');
    full.target = std::string(201, 'g');
    full.session = std::string(101, 's');
    full.body = std::string(2001, 'b');
    full.choices = std::vector<std::string>{"allow", "deny"};
    const auto message = PhoneMessages::prompt(full, Id, Now, expires);
    EXPECT_EQ(at(message, "tool")->stringValue()->size(), 300u);
    EXPECT_EQ(*at(message, "target")->stringValue(), std::string(199, 'g') + "\xE2\x80\xA6");
    EXPECT_EQ(*at(message, "session")->stringValue(), std::string(99, 's') + "\xE2\x80\xA6");
    EXPECT_EQ(*at(message, "body")->stringValue(), std::string(1999, 'b') + "\xE2\x80\xA6");
    EXPECT_EQ(at(message, "choices")->text(), R"(["allow","deny"])");
}

TEST(PhoneMessages, DeleteOrDestructiveQuestionsOfferOnlyAllowAndDeny)
{
    struct Case { const char* kind; bool destructive; std::optional<std::vector<std::string>> choices; const char* written; };
    const Case cases[] = {
        {"delete", false, std::nullopt, R"(["allow","deny"])"},
        {"delete", false, PhonePrompt::allChoices, R"(["allow","deny"])"},
        {"allow", true, std::vector<std::string>{"allow", "allow_hour", "deny"}, R"(["allow","deny"])"},
        {"team", false, std::vector<std::string>{"allow", "allow_hour", "deny"}, R"(["allow","allow_hour","deny"])"},
        {"claude", false, std::nullopt, R"(["allow","allow_hour","allow_session","deny"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        PhonePrompt prompt = plainPrompt();
        prompt.kind = c.kind;
        prompt.destructive = c.destructive;
        prompt.choices = c.choices;
        const auto message = PhoneMessages::prompt(prompt, Id, Now, Now);
        EXPECT_EQ(at(message, "choices")->text(), c.written);
        // A "delete" kind does not make the question destructive.
        EXPECT_EQ(at(message, "destructive")->boolValue(), c.destructive);
    }
}

TEST(PhoneMessages, StatusAndModelsMessagesFollowTheirMemberRules)
{
    const auto empty = PhoneMessages::askStatus("a", "failed", std::string(), std::string(), std::string(), Id, Now);
    EXPECT_EQ(at(empty, "reason")->stringValue(), "");
    EXPECT_EQ(at(empty, "detail"), nullptr);
    EXPECT_EQ(at(empty, "model"), nullptr);
    const auto none = PhoneMessages::askStatus("a", "done", std::nullopt, std::nullopt, std::nullopt, Id, Now);
    EXPECT_EQ(at(none, "reason"), nullptr);
    const auto longer = PhoneMessages::askStatus("a", "working", std::string(300, 'r'), std::string(201, 'd'),
                                                 std::string(65, 'm'), Id, Now);
    EXPECT_EQ(at(longer, "reason")->stringValue()->size(), 300u);
    EXPECT_EQ(*at(longer, "detail")->stringValue(), std::string(199, 'd') + "\xE2\x80\xA6");
    EXPECT_EQ(*at(longer, "model")->stringValue(), std::string(63, 'm') + "\xE2\x80\xA6");

    EXPECT_EQ(at(PhoneMessages::messageStatus("m", "queued", "", Id, Now), "detail")->stringValue(), "");
    EXPECT_EQ(at(PhoneMessages::messageStatus("m", "queued", std::string(200, 'd'), Id, Now), "detail")->stringValue(),
              std::string(200, 'd'));

    std::vector<AskModel> models;
    for (int i = 0; i < 15; ++i)
        models.push_back({"m" + std::to_string(i), i == 0 ? std::string(65, 'L') : "Model", "api",
                          i == 0 ? std::optional<std::string>(std::string(121, 'n'))
                                 : i == 1 ? std::optional<std::string>("") : std::nullopt});
    const auto few = std::vector<AskModel>(models.begin(), models.begin() + 3);
    EXPECT_EQ(at(PhoneMessages::models("r", false, few, Id, Now), "models")->text(), "[]");
    const auto offered = PhoneMessages::models("r", true, models, Id, Now);
    const auto* list = at(offered, "models")->arrayValue();
    ASSERT_EQ(list->size(), 12u);
    EXPECT_EQ(list->back().find("id")->stringValue(), "m11");
    EXPECT_EQ(*list->front().find("label")->stringValue(), std::string(63, 'L') + "\xE2\x80\xA6");
    EXPECT_EQ(*list->front().find("note")->stringValue(), std::string(119, 'n') + "\xE2\x80\xA6");
    EXPECT_EQ((*list)[1].find("note"), nullptr);
    EXPECT_EQ((*list)[2].find("note"), nullptr);

    EXPECT_EQ(JSONValue::parse(written(PhoneMessages::pong("p1", Id, Now))).find("caps")->text(), R"(["ask1"])");
    const auto cancel = PhoneMessages::cancel("p", "expired", Id, Now);
    EXPECT_EQ(at(cancel, "prompt_id")->stringValue(), "p");
    EXPECT_EQ(at(cancel, "reason")->stringValue(), "expired");
}

TEST(PhoneMessages, ReadAnswerAcceptsOnlyExactDecisionsAndNarrowsADeny)
{
    struct Case {
        const char* members;
        std::optional<PhoneMessages::Answer> expected;
    };
    using S = AnswerScope;
    const std::string note500(500, 'n');
    const Case cases[] = {
        {R"("prompt_id":"p","decision":"allow","scope":"hour")", PhoneMessages::Answer{"p", true, S::hour, {}}},
        {R"("prompt_id":"p","decision":"allow","scope":"session")", PhoneMessages::Answer{"p", true, S::session, {}}},
        {R"("prompt_id":"p","decision":"allow","scope":"forever")", PhoneMessages::Answer{"p", true, S::once, {}}},
        {R"("prompt_id":"p","decision":"allow")", PhoneMessages::Answer{"p", true, S::once, {}}},
        {R"("prompt_id":"p","decision":"deny","scope":"hour")", PhoneMessages::Answer{"p", false, S::once, {}}},
        {R"("prompt_id":"p","decision":"deny","scope":"session","note":" \n no \t")",
         PhoneMessages::Answer{"p", false, S::once, "no"}},
        {R"("prompt_id":"p","decision":"allow","note":"   ")", PhoneMessages::Answer{"p", true, S::once, {}}},
        {R"("prompt_id":"p","decision":"Allow")", std::nullopt},
        {R"("prompt_id":7,"decision":"allow")", std::nullopt},
        {R"("decision":"allow")", std::nullopt},
        {R"("prompt_id":"p")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        const auto message = inbound(std::string(R"({"v":1,"t":"answer","id":"a",)") + c.members + "}");
        EXPECT_EQ(PhoneMessages::readAnswer(message), c.expected);
    }
    EXPECT_FALSE(PhoneMessages::readAnswer(inbound(R"({"v":1,"t":"ask","id":"a","prompt_id":"p","decision":"allow"})")));

    const auto noted = [](const std::string& note) {
        return PhoneMessages::readAnswer(inbound(R"({"v":1,"t":"answer","id":"a","prompt_id":"p","decision":"allow","note":")"
                                                 + note + "\"}"))->note;
    };
    EXPECT_EQ(noted(std::string(500, 'n')), std::string(500, 'n'));
    EXPECT_EQ(noted(std::string(501, 'n')), std::string(499, 'n') + "\xE2\x80\xA6");
}

TEST(PhoneMessages, ReadAskChecksTheChatTheTextInBytesAndDefaultsTheRest)
{
    const std::string euros = repeat("\xE2\x82\xAC", 2000);
    struct Case { std::string members; bool read; const char* model; bool isNew; };
    const Case cases[] = {
        {R"("chat_id":"c","text":")" + std::string(6000, 'a') + "\"", true, "auto", false},
        {R"("chat_id":"c","text":")" + std::string(6001, 'a') + "\"", false, "", false},
        {R"("chat_id":"c","text":")" + euros + "\"", true, "auto", false},
        {R"("chat_id":"c","text":")" + euros + "a\"", false, "", false},
        {R"("chat_id":"c","text":" \n ")", false, "", false},
        {R"("chat_id":"c","text":5)", false, "", false},
        {R"("chat_id":"","text":"hi")", false, "", false},
        {R"("chat_id":")" + std::string(100, 'c') + R"(","text":"hi")", true, "auto", false},
        {R"("chat_id":")" + std::string(101, 'c') + R"(","text":"hi")", false, "", false},
        {R"("text":"hi")", false, "", false},
        {R"("chat_id":"c","text":"hi","model":"m1","new":true)", true, "m1", true},
        {R"("chat_id":"c","text":"hi","model":")" + std::string(100, 'm') + "\"", true, "", false},
        {R"("chat_id":"c","text":"hi","model":")" + std::string(101, 'm') + R"(","new":"yes")", true, "auto", false},
        {R"("chat_id":"c","text":"hi","model":"","new":1)", true, "auto", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members.substr(0, 60));
        const auto ask = PhoneMessages::readAsk(inbound(R"({"v":1,"t":"ask","id":"q1",)" + c.members + "}"));
        ASSERT_EQ(ask.has_value(), c.read);
        if (!ask)
            continue;
        EXPECT_EQ(ask->id, "q1");
        EXPECT_EQ(ask->chatId.front(), 'c');
        if (*c.model)
            EXPECT_EQ(ask->model, c.model);
        else
            EXPECT_EQ(ask->model, std::string(100, 'm'));
        EXPECT_EQ(ask->isNew, c.isNew);
    }
    // The text is kept untrimmed.
    EXPECT_EQ(PhoneMessages::readAsk(inbound(R"({"v":1,"t":"ask","id":"q","chat_id":"c","text":" hi\n"})"))->text, " hi\n");
    EXPECT_FALSE(PhoneMessages::readAsk(inbound(R"({"v":1,"t":"answer","id":"q","chat_id":"c","text":"hi"})")));
}

TEST(PhoneMessages, OutcomeOfAnAnswer)
{
    using R = PhoneAnswerOutcome::Remember;
    struct Case { PhoneAnswer answer; PhoneAnswerOutcome outcome; };
    const Case cases[] = {
        {{true, AnswerScope::once, std::nullopt, "Pixel"}, {true, R::none, std::nullopt}},
        {{true, AnswerScope::hour, std::nullopt, "Pixel"}, {true, R::hour, std::nullopt}},
        {{true, AnswerScope::session, "ok then", "Pixel"},
         {true, R::session, "The person allowed this and added: ok then"}},
        {{false, AnswerScope::session, "no", "Pixel"}, {false, R::none, "The person did not allow this. They said: no"}},
        {PhoneAnswer::expired("Pixel"), {false, R::none, std::nullopt}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PhoneAnswerOutcome(c.answer), c.outcome);
    EXPECT_EQ(PhoneAnswer::expired("Pixel"), (PhoneAnswer{false, AnswerScope::once, std::nullopt, "Pixel"}));
    EXPECT_EQ(parseAnswerScope("hour"), AnswerScope::hour);
    EXPECT_EQ(parseAnswerScope("Hour"), std::nullopt);
}

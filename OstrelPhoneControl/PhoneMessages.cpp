#include "OstrelPhoneControl/PhoneMessages.h"

#include "OstrelPhoneControl/PhoneErrors.h"
#include "OstrelPlatform/Text.h"

#include <cmath>
#include <limits>

namespace ostrel::phonecontrol {

using data::JSONObject;
using data::JSONValue;
namespace Text = platform::Text;

namespace {

constexpr size_t TitleLimit = 200, BodyLimit = 2000, TargetLimit = 200, SessionLimit = 100;
constexpr size_t DetailLimit = 200, LabelLimit = 64, NoteLimit = 120, MaxModels = 12;
constexpr size_t AnswerNoteLimit = 500, ChatIdLimit = 100, ModelIdLimit = 100;

JSONValue strings(const std::vector<std::string>& list)
{
    JSONValue::Array array;
    for (const auto& item : list)
        array.emplace_back(item);
    return JSONValue(std::move(array));
}

bool isString(const JSONValue* value)
{
    return value && value->kind() == JSONValue::Kind::String;
}

// A JSON number's value as a whole number, rounded toward zero as a number reader does.
std::optional<double> wholeNumber(const JSONValue* value)
{
    if (!value || value->kind() != JSONValue::Kind::Number)
        return std::nullopt;
    if (const auto exact = value->intValue())
        return static_cast<double>(*exact);
    const auto real = value->doubleValue();
    if (!real || std::isnan(*real))
        return std::nullopt;
    return std::trunc(*real);
}

int64_t timeMember(const JSONValue* value)
{
    if (!value || value->kind() != JSONValue::Kind::Number)
        return 0;
    if (const auto exact = value->intValue())
        return *exact;
    const auto whole = wholeNumber(value);
    if (!whole)
        return 0;
    constexpr double limit = 9.2e18;
    return static_cast<int64_t>(std::clamp(*whole, -limit, limit));
}

} // namespace

const std::vector<std::string>& PhoneMessages::caps()
{
    static const std::vector<std::string> list = {"ask1"};
    return list;
}

std::string PhoneMessages::shorten(std::string_view text, size_t limit)
{
    if (limit == 0 || Text::graphemeCount(text) <= limit)
        return std::string(text);
    return Text::prefixGraphemes(text, limit - 1) + "\u2026";
}

int64_t PhoneMessages::ms(PhoneTime time)
{
    return PhoneTimes::ms(time);
}

PhoneMessage PhoneMessages::head(std::string_view type, std::string_view id, PhoneTime now)
{
    PhoneMessage message;
    message.set("v", JSONValue(version));
    message.set("t", JSONValue(type));
    message.set("id", JSONValue(id));
    message.set("ts", JSONValue(ms(now)));
    return message;
}

PhoneMessage PhoneMessages::prompt(const PhonePrompt& prompt, std::string_view id, PhoneTime now, PhoneTime expires)
{
    PhoneMessage message = head("prompt", id, now);
    message.set("kind", JSONValue(prompt.kind));
    message.set("source", JSONValue(prompt.source));
    message.set("title", JSONValue(shorten(prompt.title, TitleLimit)));
    message.set("body", JSONValue(shorten(prompt.body, BodyLimit)));
    if (prompt.tool)
        message.set("tool", JSONValue(*prompt.tool));
    if (prompt.target)
        message.set("target", JSONValue(shorten(*prompt.target, TargetLimit)));
    if (prompt.session)
        message.set("session", JSONValue(shorten(*prompt.session, SessionLimit)));
    message.set("choices", strings(prompt.effectiveChoices()));
    message.set("expires_at", JSONValue(ms(expires)));
    message.set("destructive", JSONValue(prompt.destructive));
    return message;
}

PhoneMessage PhoneMessages::cancel(std::string_view promptId, std::string_view reason, std::string_view id,
                                   PhoneTime now)
{
    PhoneMessage message = head("cancel", id, now);
    message.set("prompt_id", JSONValue(promptId));
    message.set("reason", JSONValue(reason));
    return message;
}

PhoneMessage PhoneMessages::messageStatus(std::string_view messageId, std::string_view state, std::string_view detail,
                                          std::string_view id, PhoneTime now)
{
    PhoneMessage message = head("message_status", id, now);
    message.set("message_id", JSONValue(messageId));
    message.set("state", JSONValue(state));
    message.set("detail", JSONValue(shorten(detail, DetailLimit)));
    return message;
}

PhoneMessage PhoneMessages::models(std::string_view requestId, bool enabled, const std::vector<AskModel>& models,
                                   std::string_view id, PhoneTime now)
{
    PhoneMessage message = head("models", id, now);
    message.set("request_id", JSONValue(requestId));
    message.set("enabled", JSONValue(enabled));
    JSONValue::Array list;
    if (enabled) {
        for (size_t i = 0; i < models.size() && i < MaxModels; ++i) {
            const AskModel& model = models[i];
            JSONObject entry;
            entry.set("id", JSONValue(model.id));
            entry.set("label", JSONValue(shorten(model.label, LabelLimit)));
            entry.set("kind", JSONValue(model.kind));
            if (model.note && !model.note->empty())
                entry.set("note", JSONValue(shorten(*model.note, NoteLimit)));
            list.emplace_back(std::move(entry));
        }
    }
    message.set("models", JSONValue(std::move(list)));
    return message;
}

PhoneMessage PhoneMessages::askStatus(std::string_view askId, std::string_view state,
                                      const std::optional<std::string>& reason,
                                      const std::optional<std::string>& detail,
                                      const std::optional<std::string>& model, std::string_view id, PhoneTime now)
{
    PhoneMessage message = head("ask_status", id, now);
    message.set("ask_id", JSONValue(askId));
    message.set("state", JSONValue(state));
    if (reason)
        message.set("reason", JSONValue(*reason));
    if (detail && !detail->empty())
        message.set("detail", JSONValue(shorten(*detail, DetailLimit)));
    if (model && !model->empty())
        message.set("model", JSONValue(shorten(*model, LabelLimit)));
    return message;
}

PhoneMessage PhoneMessages::reply(std::string_view askId, int64_t seq, std::string_view text, bool final,
                                  std::string_view id, PhoneTime now)
{
    PhoneMessage message = head("reply", id, now);
    message.set("ask_id", JSONValue(askId));
    message.set("seq", JSONValue(seq));
    message.set("text", JSONValue(text));
    message.set("final", JSONValue(final));
    return message;
}

PhoneMessage PhoneMessages::pong(std::string_view pingId, std::string_view id, PhoneTime now)
{
    PhoneMessage message = head("pong", id, now);
    message.set("ping_id", JSONValue(pingId));
    message.set("caps", strings(caps()));
    return message;
}

PhoneMessage PhoneMessages::unpair(std::string_view id, PhoneTime now)
{
    return head("unpair", id, now);
}

Bytes PhoneMessages::bytes(const PhoneMessage& message)
{
    std::string text;
    JSONValue(message).writeSorted(text);
    if (text.size() > maxPlaintext)
        throw PhoneCryptoError(PhoneCryptoError::tooLong);
    return toBytes(text);
}

size_t PhoneMessages::measure(const PhoneMessage& message)
{
    try {
        return JSONValue(message).sortedText().size();
    } catch (const JSONValue::EncodingError&) {
        return std::numeric_limits<size_t>::max();
    }
}

std::optional<Inbound> PhoneMessages::read(ByteView bytes, bool& newer)
{
    newer = false;
    if (bytes.size() > maxPlaintext)
        return std::nullopt;
    JSONValue value;
    try {
        value = JSONValue::parse(bytes);
    } catch (const JSONValue::ParseError&) {
        return std::nullopt;
    }
    const JSONObject* object = value.objectValue();
    if (!object)
        return std::nullopt;
    const auto v = wholeNumber(memberOf(*object, "v"));
    if (!v)
        return std::nullopt;
    if (*v > static_cast<double>(version)) {
        newer = true;
        return std::nullopt;
    }
    if (*v != static_cast<double>(version))
        return std::nullopt;
    const JSONValue* type = memberOf(*object, "t");
    const JSONValue* id = memberOf(*object, "id");
    if (!isString(type) || !isString(id))
        return std::nullopt;
    Inbound inbound;
    inbound.type = *type->stringValue();
    inbound.id = *id->stringValue();
    inbound.ts = timeMember(memberOf(*object, "ts"));
    inbound.body = std::move(*value.objectValue());
    return inbound;
}

std::optional<AskRequest> PhoneMessages::readAsk(const Inbound& message)
{
    if (message.type != "ask")
        return std::nullopt;
    const auto chatId = message.str("chat_id");
    if (!chatId || chatId->empty() || Text::graphemeCount(*chatId) > ChatIdLimit)
        return std::nullopt;
    const auto text = message.str("text");
    if (!text || Text::trimWhitespaceAndNewlines(*text).empty() || text->size() > maxAskTextBytes)
        return std::nullopt;
    AskRequest request;
    request.id = message.id;
    request.chatId = *chatId;
    request.text = *text;
    const auto model = message.str("model");
    request.model = model && !model->empty() && Text::graphemeCount(*model) <= ModelIdLimit ? *model : "auto";
    const JSONValue* fresh = memberOf(message.body, "new");
    request.isNew = fresh && fresh->kind() == JSONValue::Kind::Bool && *fresh->boolValue();
    return request;
}

std::optional<PhoneMessages::Answer> PhoneMessages::readAnswer(const Inbound& message)
{
    if (message.type != "answer")
        return std::nullopt;
    const auto promptId = message.str("prompt_id");
    const auto decision = message.str("decision");
    if (!promptId || (decision != "allow" && decision != "deny"))
        return std::nullopt;
    Answer answer;
    answer.promptId = *promptId;
    answer.allow = decision == "allow";
    const auto scope = message.str("scope");
    if (answer.allow && scope == "hour")
        answer.scope = AnswerScope::hour;
    else if (answer.allow && scope == "session")
        answer.scope = AnswerScope::session;
    if (const auto note = message.str("note")) {
        std::string trimmed = Text::trimWhitespaceAndNewlines(*note);
        if (!trimmed.empty())
            answer.note = shorten(trimmed, AnswerNoteLimit);
    }
    return answer;
}

} // namespace ostrel::phonecontrol

#pragma once
// The messages inside the sealed phone channel, both directions: the head every message
// carries, one builder per message this computer sends, the byte form with its limit, and the
// readers of what a phone sends. All pure: the caller gives the id and the time, so the same
// inputs give the same bytes. Texts with a limit are shortened in user-perceived characters to
// their first N-1 and "…".

#include "OstrelPhoneControl/PhoneTime.h"
#include "OstrelPhoneControl/PhoneValues.h"
#include "OstrelPlatform/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::phonecontrol {

namespace PhoneMessages {
    constexpr size_t maxPlaintext = 8192;
    constexpr int64_t version = 1;
    constexpr size_t maxAskTextBytes = 6000;
    // What this computer supports: "ask1", the assistant questions.
    const std::vector<std::string>& caps();

    // {"v": 1, "t": type, "id": id, "ts": ms(now)}.
    PhoneMessage head(std::string_view type, std::string_view id, PhoneTime now);
    int64_t ms(PhoneTime time);

    PhoneMessage prompt(const PhonePrompt& prompt, std::string_view id, PhoneTime now, PhoneTime expires);
    PhoneMessage cancel(std::string_view promptId, std::string_view reason, std::string_view id, PhoneTime now);
    PhoneMessage messageStatus(std::string_view messageId, std::string_view state, std::string_view detail,
                               std::string_view id, PhoneTime now);
    PhoneMessage models(std::string_view requestId, bool enabled, const std::vector<AskModel>& models,
                        std::string_view id, PhoneTime now);
    PhoneMessage askStatus(std::string_view askId, std::string_view state, const std::optional<std::string>& reason,
                           const std::optional<std::string>& detail, const std::optional<std::string>& model,
                           std::string_view id, PhoneTime now);
    PhoneMessage reply(std::string_view askId, int64_t seq, std::string_view text, bool final, std::string_view id,
                       PhoneTime now);
    PhoneMessage pong(std::string_view pingId, std::string_view id, PhoneTime now);
    PhoneMessage unpair(std::string_view id, PhoneTime now);

    // The byte form: compact JSON, keys sorted, "/" unescaped. Throws PhoneCryptoError
    // (tooLong) above maxPlaintext bytes, and JSONValue::EncodingError for a text that is not
    // valid UTF-8.
    Bytes bytes(const PhoneMessage& message);
    // The length bytes() would give; SIZE_MAX when the message cannot be written.
    size_t measure(const PhoneMessage& message);

    // A received message, or nothing. `newer` is set only when the message's version is above
    // ours, so the caller can ask the person to update.
    std::optional<Inbound> read(ByteView bytes, bool& newer);
    std::optional<AskRequest> readAsk(const Inbound& message);
    struct Answer {
        std::string promptId;
        bool allow = false;
        AnswerScope scope = AnswerScope::once;   // always once for a deny
        std::optional<std::string> note;
        friend bool operator==(const Answer&, const Answer&) = default;
    };
    std::optional<Answer> readAnswer(const Inbound& message);

    // The shortening rule: more than `limit` user-perceived characters become the first
    // limit-1 and "…".
    std::string shorten(std::string_view text, size_t limit);
} // namespace PhoneMessages

} // namespace ostrel::phonecontrol

#pragma once
// The messages between the guide's browser extension and the application, and the checks each
// one passes in both directions: a schema per kind, and a secret guard that refuses any name or
// text that looks like a token, so no secret can travel through a guide. Pure functions,
// any thread.

#include "OstrelAI/Json/JSON.h"
#include "OstrelAppCore/Guide/Guide.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

// One whole sentence, ending with a full stop; a refusal ends the guide on both sides.
struct GuideRefusal {
    std::string reason;
    explicit GuideRefusal(std::string text) : reason(std::move(text)) {}
    bool operator==(const GuideRefusal&) const = default;
};

namespace GuideGuard {
    inline constexpr size_t maxStringLength = 2000;
    inline constexpr int maxDepth = 6;
    inline constexpr size_t maxListLength = 200;

    // Why the text looks like a secret, or nothing.
    std::optional<std::string> looksSecret(std::string_view text);
    // The first refusal found walking the value; callers start at depth 0.
    std::optional<std::string> check(const ai::JSON* value, int depth);
} // namespace GuideGuard

namespace GuideMessages {
    inline constexpr int64_t version = 1;

    namespace Kind {
        inline constexpr const char* hello = "hello";
        inline constexpr const char* guideRequest = "guideRequest";
        inline constexpr const char* stepReached = "stepReached";
        inline constexpr const char* settingsReport = "settingsReport";
        inline constexpr const char* end = "end";
        inline constexpr const char* guide = "guide";
    } // namespace Kind

    const std::vector<std::string>& statuses();
    const std::vector<std::string>& endReasons();

    ai::JSONObject guideFor(const Guide& guide, const std::optional<std::string>& step,
                            std::chrono::system_clock::time_point expires, GuideDay today);
    ai::JSONObject end(std::string_view reason, const std::optional<std::string>& error);

    // `guide` is the running guide, or none where it is not known (the native host).
    std::optional<GuideRefusal> checkFromExtension(const ai::JSONObject& message, const Guide* guide);
    std::optional<GuideRefusal> checkToExtension(const ai::JSONObject& message);

    // "2026-11-22T10:04:05Z": UTC, whole seconds.
    std::string internetTime(std::chrono::system_clock::time_point moment);
} // namespace GuideMessages

} // namespace ostrel::core

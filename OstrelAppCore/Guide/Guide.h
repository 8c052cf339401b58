#pragma once
// One token guide as read from its file: the sites it may read, where it starts, its steps in
// walking order and the settings rules the browser extension checks on the token page. Only
// public descriptions of web pages live here, never a token. Plain values, any thread.

#include "OstrelAI/Json/JSON.h"

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

// A calendar day, counted in days since 1970-01-01 at UTC midnights (negative before).
struct GuideDay {
    int64_t number = 0;

    // "2026-11-22" exactly: four, two and two ASCII digits; no day that the calendar rolls over.
    static std::optional<GuideDay> parse(std::string_view text);
    // Out-of-range months and days roll over as the Gregorian calendar rolls them.
    static GuideDay of(int64_t year, int64_t month, int64_t day);
    // The day the calendar of this computer's time zone shows for the moment.
    static GuideDay of(std::chrono::system_clock::time_point moment);
    static GuideDay today();

    GuideDay adding(int64_t days) const { return GuideDay{number + days}; }
    auto operator<=>(const GuideDay&) const = default;
};

struct GuideElement {
    std::string role;
    std::string name;
    std::optional<std::string> selector;
    bool operator==(const GuideElement&) const = default;
};

struct GuideStep {
    std::string id;
    std::string text;
    std::optional<std::string> urlPattern;
    std::optional<GuideElement> element;
    bool confirmed = true;
    bool operator==(const GuideStep&) const = default;
};

struct GuideRule {
    std::string id;
    std::string kind;
    std::string severity;
    std::string message;
    std::optional<std::string> step;
    std::optional<GuideElement> element;
    std::optional<std::vector<std::string>> values;
    std::optional<std::vector<std::string>> notSetValues;
    bool operator==(const GuideRule&) const = default;
};

struct Guide {
    static constexpr int64_t staleAfterDays = 180;

    int64_t format = 0;
    std::string service;
    std::string name;
    std::string tokenKind;
    std::vector<std::string> sites;
    std::string startUrl;
    std::string helpTopic;
    std::string lastChecked;
    std::vector<std::string> sources;
    std::string notes;
    std::vector<GuideStep> steps;
    std::vector<GuideRule> rules;

    std::optional<GuideDay> checked() const { return GuideDay::parse(lastChecked); }
    // A guide whose check day does not read is always stale; one checked in the future never.
    bool isStale(GuideDay on) const;
    // The browser match pattern of each site, in order, repeats kept.
    std::vector<std::string> origins() const;
    // Always the same keys in the same order; optional members only when present.
    ai::JSONObject json() const;

    bool operator==(const Guide&) const = default;
};

} // namespace ostrel::core

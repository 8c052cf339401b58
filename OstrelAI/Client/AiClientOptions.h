#pragma once
// The AI client's tunables, read by every adapter through AiHttp. Built with its defaults by the
// plain constructor; every field may be changed after.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ostrel::ai {

struct AiClientOptions {
    // Limit of a whole non-streamed exchange and of the wait for a streamed head; also the idle
    // limit between two reads of a body. Seconds.
    double timeout = 120;
    // Limit of one model-list request, overall and between two body reads. Seconds.
    double discoverTimeout = 20;
    int64_t maxOutputTokens = 16000;      // sent with Anthropic requests
    int64_t bedrockMaxTokens = 4096;      // sent with Bedrock requests
    std::string userAgent = "Ostrel/1";
    // The product's web address for OpenRouter's "HTTP-Referer". The client's maker passes the
    // configured site; without one the header is left out rather than an address invented.
    std::optional<std::string> referer;
    std::string title = "Ostrel";         // OpenRouter's "X-Title"
    // Google's published addresses, settings so a test can point them at its own server: the
    // OAuth token endpoint used when a key file names none, the scope the token is asked for,
    // and the Vertex AI host ("<location>-" in front for a regional location).
    std::string googleTokenUrl = "https://oauth2.googleapis.com/token";
    std::string googleScope = "https://www.googleapis.com/auth/cloud-platform";
    std::string vertexHost = "aiplatform.googleapis.com";
    // The time source for request signing and for service-account tokens.
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

} // namespace ostrel::ai

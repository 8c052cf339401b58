#pragma once
// The built-in, read-only table of the AI provider kinds: for each kind its id (what stored
// entries carry), display name, wire protocol, default address, form fields, offered models,
// note and plan flags. It holds nothing the person types. Immutable after first use and safe to
// read from any thread; look-ups by kind go through a hash index built once.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ai {

// The wire protocol names; rows and stored entries carry these exact texts.
namespace Wire {
    inline constexpr std::string_view OpenAiChat = "openai-chat";
    inline constexpr std::string_view Anthropic = "anthropic";
    inline constexpr std::string_view Gemini = "gemini";
    inline constexpr std::string_view Vertex = "vertex";
    inline constexpr std::string_view Azure = "azure";
    inline constexpr std::string_view Bedrock = "bedrock";
    inline constexpr std::string_view Cohere = "cohere";
    inline constexpr std::string_view Cli = "cli";
} // namespace Wire

struct ProviderField {
    std::string name;             // the key in an entry's fields ("apiKey")
    std::string label;
    bool secret = false;
    bool required = true;
    std::string placeholder;
    bool operator==(const ProviderField&) const = default;
};

struct ProviderDescriptor {
    std::string kind;
    std::string label;
    std::string wire;
    std::string base;             // the default address; empty for kinds that build or need none
    bool baseRequired = false;
    std::vector<ProviderField> fields;
    std::vector<std::string> models;     // offered before any list is fetched
    std::optional<std::string> note;
    bool subscription = false;    // a plan served through an outside command-line program
    std::optional<std::string> cli;
    std::string modelLabel = "Model";

    // Whether the form shows an address at all (plans, Azure, Bedrock and Vertex build theirs).
    bool hasBaseUrl() const;
    // Whether the model list can be fetched from the provider.
    bool canDiscover() const;
    bool operator==(const ProviderDescriptor&) const = default;
};

namespace ProviderCatalog {
    // The twenty rows, in the order the models page lists them.
    const std::vector<ProviderDescriptor>& all();
    // Exact, case-sensitive; absent for an absent or unknown kind.
    const ProviderDescriptor* find(std::optional<std::string_view> kind);
    // Throws AiError "Unknown provider" (config) for an absent or unknown kind.
    const ProviderDescriptor& get(std::optional<std::string_view> kind);
    bool isSubscription(std::optional<std::string_view> kind);
    // Whether the model runs somewhere other than the person's own hardware.
    bool isExternal(std::optional<std::string_view> kind);
} // namespace ProviderCatalog

} // namespace ostrel::ai

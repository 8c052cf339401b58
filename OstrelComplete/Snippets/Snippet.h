#pragma once
// Completion's command templates: "{{name}}" and "{{name:default}}" placeholders, "\{{" for
// literal braces, anything that does not parse as a placeholder staying literal. A Snippet is
// parsed once and never changes; the library is shared by every tab, guarded by its own lock.

#include "OstrelComplete/Text/TextUtil.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ostrel::complete {

struct SnippetVariable {
    Text name;
    std::optional<Text> defaultValue;
    bool operator==(const SnippetVariable&) const = default;
};

struct SnippetRenderResult {
    Text text;
    std::vector<Text> missing;   // each once, in order of first occurrence
    bool isComplete() const { return missing.empty(); }
    bool operator==(const SnippetRenderResult&) const = default;
};

class Snippet {
public:
    Snippet(Text name, Text templateText, std::optional<Text> description = std::nullopt);

    const Text name;
    const Text templateText;
    const std::optional<Text> description;
    const std::vector<SnippetVariable>& variables() const { return m_variables; }

    // Values by exact name; a missing one takes its default, else stays as "{{name}}".
    SnippetRenderResult render(const std::map<Text, Text>* values = nullptr) const;
    static std::vector<SnippetVariable> parseVariables(TextView templateText);

private:
    struct Part {
        std::optional<Text> text;
        std::optional<Text> variable;
        std::optional<Text> defaultValue;
    };
    static std::vector<Part> parseParts(TextView templateText);
    static std::vector<SnippetVariable> variablesOf(const std::vector<Part>& parts);

    std::vector<Part> m_parts;
    std::vector<SnippetVariable> m_variables;
};

using SnippetPtr = std::shared_ptr<const Snippet>;

class SnippetLibrary {
public:
    SnippetLibrary() = default;
    explicit SnippetLibrary(std::vector<SnippetPtr> snippets) : m_snippets(std::move(snippets)) {}

    std::vector<SnippetPtr> all() const;
    // Replaces every snippet of the same name in any letter case; the new one goes last.
    void add(SnippetPtr snippet);
    bool remove(const Text& name);
    SnippetPtr find(const Text& name) const;
    // Name prefix over word prefix over template prefix, then by name ignoring case.
    std::vector<SnippetPtr> suggest(const std::optional<Text>& typed, int64_t max) const;

private:
    static int rank(const Snippet& snippet, const Text& query);
    mutable std::mutex m_gate;   // guards m_snippets
    std::vector<SnippetPtr> m_snippets;
};

} // namespace ostrel::complete

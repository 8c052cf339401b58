#pragma once
// The small dialog that fills a snippet's blanks before it goes on the prompt: one field per
// blank, prefilled with its default. A snippet without blanks goes on unchanged, no dialog.
// Main thread only.

#include <optional>
#include <string>

namespace ostrel::app {

namespace SnippetPrompt {
    // The filled-in command, or nothing when the person cancelled.
    std::optional<std::string> ask(const std::string& name, const std::string& body);
} // namespace SnippetPrompt

} // namespace ostrel::app

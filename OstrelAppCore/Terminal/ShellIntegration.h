#pragma once
// Shell integration: hooks that make bash and zsh report, after every command, its exit status,
// the working folder and where the next prompt starts (OSC 133 and OSC 7), for local shells
// through their environment and for remote shells through a small script over SSH.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

namespace ShellIntegration {
    using Environment = std::map<std::string, std::string>;

    extern const std::string remoteScript;
    extern const std::string installCommand;
    // Typed into a remote shell once the script is installed: it keeps the tab's mark token.
    std::string sourceLine(const std::string& markToken);
    extern const std::string zshEnvFile;
    extern const std::string bashPromptCommand;

    // "bash" or "zsh", blanks and line ends around ignored.
    bool supports(std::string_view remoteShell);
    // The variables that switch the hook on for a local bash or zsh (the tab adds its mark
    // token as OSTREL_MARK); none for other shells or when the zsh start-up folder can't be
    // prepared. No folder: one under the private temp.
    std::optional<Environment> localEnvironment(std::string_view shellName, const Environment& current,
                                                const std::optional<std::filesystem::path>& folder = std::nullopt);
} // namespace ShellIntegration

// A one-shot hand-off of environments under random keys, safe from any thread.
namespace SessionEnv {
    std::string put(ShellIntegration::Environment environment);
    std::optional<ShellIntegration::Environment> take(const std::optional<std::string>& key);
} // namespace SessionEnv

} // namespace ostrel::core

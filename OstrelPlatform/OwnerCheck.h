#pragma once
// The owner check: whether the person at the keyboard is the account's owner, by their login
// password through PAM. A blocking call for a worker; each of PAM's prompts goes to the
// caller's conversation (the application shows it as a dialog on the main thread).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ostrel::platform {

namespace OwnerCheck {
    enum class Result {
        Ok,            // authenticated and the account is usable
        Failed,        // the check ran and did not confirm the owner (also: cancelled)
        Unavailable,   // PAM could not start, or this user cannot be authenticated at all
    };

    struct Prompt {
        bool secret = true;    // the answer is hidden (a password), else echoed
        std::string text;      // PAM's own prompt, e.g. "Password: "
    };
    // The person's answer to one prompt; nothing when they cancelled.
    using Conversation = std::function<std::optional<std::string>(const Prompt&)>;
    // PAM's information and error messages for the person.
    using Notice = std::function<void(const std::string&)>;

    struct Options {
        std::string service = "ostrel";                   // Debian falls back to its common stack
        std::optional<std::string> user;                  // the process's own user when absent
        std::optional<std::filesystem::path> configFolder;   // the PAM service files (tests)
    };

    Result verify(const Conversation& conversation, const Notice& notice = {}, const Options& options = {});
} // namespace OwnerCheck

} // namespace ostrel::platform

#pragma once
// The one rule for a file path an AI tool or a model names, on this computer or on a host:
// places and names known to hold secrets (key folders, credential stores, browser profiles,
// dot-env files, private keys, the system's own secret folders, Ostrel's own folders) are
// secret; start-up places (shell and desktop start-up files, autostart entries, user services,
// SSH's sign-in files, git's settings, folders on the PATH) are asked about first, with what
// they do; the rest is free. `judge` reads the text alone; `judgeLocal` resolves every link on
// this computer first. Pure apart from the file system reads of judgeLocal; the tables are
// built once and shared by every thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ai {

namespace SecretPaths {
    // Whether the file is read (sent elsewhere) or written (its content replaced). A key
    // folder's sign-in files (authorized_keys, ssh's config) are start-up places to write,
    // and as secret as the keys beside them to read.
    enum class Use : uint8_t { Read, Write };
    enum class Verdict : uint8_t { Free, StartUp, Secret };
    struct Judgement {
        Verdict verdict = Verdict::Free;
        // Secret: why, as a clause ("it is inside a folder that holds credentials"); StartUp:
        // what the place does, as a sentence.
        std::string reason;
        bool operator==(const Judgement&) const = default;
    };
    struct Where {
        std::string home;                     // the home folder there; empty: the text alone
        std::vector<std::string> ownFolders;  // Ostrel's own, resolved: secret as the vault is
    };

    Judgement judge(std::string_view path, Use use, const Where& where);
    // `path` on this computer (relative to the current folder), with every link resolved, the
    // last one too and one that leads nowhere yet; a path that cannot be resolved is secret.
    Judgement judgeLocal(std::string_view path, Use use, const Where& where);
    // That resolution: absolute, no link left in it, no "." or "..", no trailing "/".
    std::optional<std::string> resolvedLocal(std::string_view path);

    // The folders under a home folder that hold secrets, the application's own data folder last.
    const std::vector<std::string>& homeSecretFolders();

    inline constexpr std::string_view OwnFolder = "it is inside Ostrel's own folders";
} // namespace SecretPaths

} // namespace ostrel::ai

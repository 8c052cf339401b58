#pragma once
// Whether a file path points at a place or a file name known to hold secrets (key folders,
// credential stores, browser profiles, dot-env files, private keys, the system's own secret
// folders), with the reason as a short clause. `why` judges the text alone; `whyLocal` judges a
// path on this computer after resolving links. Pure apart from the file system reads of
// whyLocal; the lists and the pattern are built once and shared by every thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ai {

namespace SecretPaths {
    // The reason, or the empty text.
    std::string why(std::optional<std::string_view> path);
    bool isSecret(std::optional<std::string_view> path);
    std::string whyLocal(std::string_view path, const std::vector<std::string>& extraSecretDirs, std::string_view home);

    // The folders under a home folder that hold secrets, the application's own data folder last.
    const std::vector<std::string>& homeSecretFolders();
} // namespace SecretPaths

} // namespace ostrel::ai

#pragma once
// The command-line programs that some services' logins are checked and used with: the fixed
// catalogue of them (which program, and how Ostrel can install it here), finding them on
// this computer, and installing a missing one through Homebrew, npm into a private prefix,
// pip into a private virtual environment, or a pinned, checked release download. Outside
// programs run through the person's login shell with a time limit each.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ostrel::core {

namespace CliTools {
    struct Brew {
        bool cask = false;
        friend bool operator==(const Brew&, const Brew&) = default;
    };
    struct Release {
        friend bool operator==(const Release&, const Release&) = default;
    };
    struct Npm {
        friend bool operator==(const Npm&, const Npm&) = default;
    };
    struct Venv {
        friend bool operator==(const Venv&, const Venv&) = default;
    };
    using Way = std::variant<Brew, Release, Npm, Venv>;

    // Asset name patterns per processor (anchored, matched ignoring case).
    struct AssetPatterns {
        std::string x86_64;
        std::string aarch64;
    };
    // A checked download: the release tag and, per processor, the asset's name and SHA-256.
    struct Pin {
        std::string tag;
        std::string x86_64Asset, x86_64Sha256;
        std::string aarch64Asset, aarch64Sha256;
    };

    struct Tool {
        std::string service;
        std::string cli;
        Way way;
        std::string source;
        std::optional<AssetPatterns> asset;
        std::optional<std::string> exe;
        std::vector<std::string> altPrograms;
        std::optional<Pin> pin;
        // service, cli, way and source only.
        friend bool operator==(const Tool& a, const Tool& b)
        {
            return a.service == b.service && a.cli == b.cli && a.way == b.way && a.source == b.source;
        }
    };

    struct RunResult {
        int code = -1;       // -1: not started or out of time
        std::string text;    // standard output and error, trimmed
    };
    using Runner = std::function<RunResult(const std::string& commandLine, std::chrono::seconds limit)>;

    struct InstallResult {
        bool ok = false;
        std::string message;
    };
} // namespace CliTools

namespace CliToolList {
    const std::vector<CliTools::Tool>& core();
    const std::vector<CliTools::Tool>& work();
    const std::vector<CliTools::Tool>& analytics();
    const std::vector<CliTools::Tool>& ai();
    const std::vector<CliTools::Tool>& dataInfra();
    const std::vector<CliTools::Tool>& devOps();
    const std::vector<CliTools::Tool>& messaging();
    const std::vector<CliTools::Tool>& all();
} // namespace CliToolList

namespace CliTools {
    const std::vector<Tool>& tools();
    const Tool* toolFor(std::string_view service);

    // The data folder + "/tools" unless set (tests point it elsewhere).
    std::filesystem::path root();
    void setRoot(std::optional<std::filesystem::path> folder);
    std::vector<std::string> brewDirs();
    std::vector<std::string> pathDirs(const std::optional<std::string>& path);
    std::vector<std::string> ownDirs(const Tool& tool);
    std::optional<std::string> findDir(const Tool& tool, const std::optional<std::string>& path = std::nullopt);
    bool isInstalled(std::string_view service);
    std::optional<std::string> pathFor(std::string_view service, const std::optional<std::string>& path = std::nullopt);
    size_t searchedFolderCount(std::string_view service, const std::optional<std::string>& path = std::nullopt);
    std::string shellQuote(std::string_view text);

    // The person's login shell ("-l -c"; "-c" alone for sh and dash), "/bin/sh" without one.
    std::string loginShell();
    RunResult loginShellRunner(const std::string& commandLine, std::chrono::seconds limit);

    // Never throws; installs of one service run one at a time.
    InstallResult install(std::string_view service, bool addToShellPath, const Runner& run = {});

    std::optional<std::filesystem::path> profileFile(const std::string& shell, const std::filesystem::path& home);
    std::optional<std::string> profileAdding(const std::string& text, const std::string& dir, const std::string& cli);
    // The profile changed, or nothing; throws when it cannot be written.
    std::optional<std::filesystem::path> addToShellPath(const std::string& dir, const std::string& cli,
                                                        const std::string& shell, const std::filesystem::path& home);
    struct Asset {
        std::string name;
        std::string url;
    };
    std::optional<Asset> pickAsset(std::string_view releaseJson, const std::string& pattern, const std::string& webHost);
    // The failure reason of a runner's text.
    std::string reason(const std::string& text);
} // namespace CliTools

} // namespace ostrel::core

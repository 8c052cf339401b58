#pragma once
// The catalogue of outside services that accounts can log in to. It holds no services yet;
// the git hosts and MCP connectors have fixed names of their own.

#include <string>
#include <string_view>

namespace ostrel::data {

namespace ServiceCatalog {
    // "GitHub", "GitLab", "Bitbucket", "Git host" for "other", "MCP connector" for "mcp",
    // else the catalogue's name for the id, else the id itself.
    std::string nameOf(std::string_view id);
    // The git-host kinds: "github", "gitlab", "bitbucket" and "other" (exact).
    bool isGit(std::string_view id);
} // namespace ServiceCatalog

} // namespace ostrel::data

#include "OstrelData/ServiceCatalog.h"

#include <span>

namespace ostrel::data::ServiceCatalog {

namespace {

struct Entry {
    std::string_view id;
    std::string_view name;
};

constexpr Entry FixedNames[] = {
    {"github", "GitHub"},       {"gitlab", "GitLab"}, {"bitbucket", "Bitbucket"},
    {"other", "Git host"},      {"mcp", "MCP connector"},
};

// The catalogue's services; none are listed yet.
constexpr std::span<const Entry> Services{};

} // namespace

std::string nameOf(std::string_view id)
{
    for (const auto& entry : FixedNames)
        if (entry.id == id)
            return std::string(entry.name);
    for (const auto& entry : Services)
        if (entry.id == id)
            return std::string(entry.name);
    return std::string(id);
}

} // namespace ostrel::data::ServiceCatalog

namespace ostrel::data::ServiceCatalog {

bool isGit(std::string_view id)
{
    return id == "github" || id == "gitlab" || id == "bitbucket" || id == "other";
}

} // namespace ostrel::data::ServiceCatalog

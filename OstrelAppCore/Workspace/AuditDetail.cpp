#include "OstrelAppCore/Workspace/AuditDetail.h"

#include <algorithm>
#include <array>

namespace ostrel::core {

std::string AuditDetail::shellKind(std::string_view executable)
{
    const auto first = executable.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return "other";
    executable = executable.substr(first, executable.find_last_not_of(" \t") - first + 1);
    if (const auto slash = executable.rfind('/'); slash != std::string_view::npos)
        executable.remove_prefix(slash + 1);
    std::string name(executable);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    if (!name.empty() && name.front() == '-')
        name.erase(0, 1);
    constexpr std::array<std::string_view, 4> known{"zsh", "bash", "fish", "sh"};
    return std::find(known.begin(), known.end(), name) != known.end() ? name : "other";
}

} // namespace ostrel::core

namespace ostrel::core {

const std::vector<std::string>& AuditDetail::protocols()
{
    static const std::vector<std::string> names = {"ssh", "telnet", "raw", "serial", "local"};
    return names;
}

const std::vector<std::string>& AuditDetail::shellKinds()
{
    static const std::vector<std::string> names = {"zsh", "bash", "fish", "sh", "other"};
    return names;
}

std::optional<std::string> AuditDetail::shell(std::string_view protocolName, const std::optional<std::string>& executable)
{
    std::string name(protocolName);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    if (name != "local")
        return std::nullopt;
    return shellKind(executable.value_or(""));
}

} // namespace ostrel::core

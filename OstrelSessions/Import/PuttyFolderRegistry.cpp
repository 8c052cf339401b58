#include "OstrelSessions/Import/Registry.h"

#include "OstrelSessions/Import/ImportFiles.h"
#include "OstrelSessions/Import/ImportText.h"
#include "OstrelSessions/Import/PuttyImporter.h"

#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <filesystem>

namespace ostrel::sessions {

namespace {

// A session file is a few hundred lines of settings; anything larger is not one.
constexpr size_t MaxSessionFileBytes = 1u << 20;

} // namespace

PuttyFolderRegistry::PuttyFolderRegistry(std::optional<std::string> folder)
    : m_folder(folder ? std::move(*folder) : platform::Paths::home().string() + "/.putty/sessions")
{
}

std::vector<std::string> PuttyFolderRegistry::subKeyNames(std::string_view path) const
{
    if (platform::Text::lowercased(path) != platform::Text::lowercased(PuttyImporter::sessionsKey))
        return {};
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(m_folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with('.'))
            names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<RegistryValue> PuttyFolderRegistry::value(std::string_view path, std::string_view name) const
{
    const std::string prefix = platform::Text::asciiLowercased(PuttyImporter::sessionsKey) + "\\";
    if (path.size() < prefix.size() || platform::Text::asciiLowercased(path.substr(0, prefix.size())) != prefix)
        return std::nullopt;
    const std::string_view fileName = path.substr(prefix.size());
    if (fileName.find_first_of("/\\") != std::string_view::npos)
        return std::nullopt;
    if (m_readName != fileName) {
        m_readName = std::string(fileName);
        m_readValues.clear();
        if (const auto bytes = readRegularFile(m_folder + "/" + std::string(fileName), MaxSessionFileBytes)) {
            const std::string text = platform::Text::repairUtf8(*bytes);
            for (const auto line : importtext::splitLines(text)) {
                const size_t equals = line.find('=');
                if (line.empty() || equals == std::string_view::npos)
                    continue;
                m_readValues.try_emplace(platform::Text::lowercased(line.substr(0, equals)), line.substr(equals + 1));
            }
        }
    }
    const auto found = m_readValues.find(platform::Text::lowercased(name));
    if (found == m_readValues.end())
        return std::nullopt;
    return RegistryText{found->second};
}

} // namespace ostrel::sessions

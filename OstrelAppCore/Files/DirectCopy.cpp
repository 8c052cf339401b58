#include "OstrelAppCore/Files/DirectCopy.h"

#include "OstrelSessions/Ssh/SshConnection.h"

#include "OstrelPlatform/Text.h"

#include <fmt/format.h>

namespace ostrel::core {

namespace {

constexpr double commandLimit = 21600;   // six hours

// scp may hand the target folder to a shell on the target host, where our quoting for the
// source host's shell no longer holds; such folders are refused instead.
bool reachesTargetShell(const std::string& folder)
{
    for (unsigned char c : folder) {
        if (c < 0x20 || c == 0x7f)
            return true;
        if (std::string_view(" \t\"'`$\\;&|<>()*?[]{}!#~^").find(char(c)) != std::string_view::npos)
            return true;
    }
    return false;
}

} // namespace

std::string DirectCopy::command(const std::string& sourcePath, const data::ClientRow& target,
                                const std::string& targetDir)
{
    if (reachesTargetShell(targetDir))
        throw Failed("The folder " + targetDir + " on " + target.name +
                     " has characters a direct copy cannot pass safely. Untick Direct to copy through this computer instead.");
    std::string line = "scp -r -p -o BatchMode=yes -o StrictHostKeyChecking=yes ";
    if (target.port && *target.port != 22)
        line += fmt::format("-P {} ", *target.port);
    line += "-- ";
    line += sessions::PosixShell::quote(sourcePath) + " ";
    std::string folder = targetDir;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (folder == "/")
        folder.clear();
    std::string user = target.username && !target.username->empty() ? *target.username + "@" : "";
    line += sessions::PosixShell::quote(user + target.host.value_or("") + ":" + folder + "/");
    return line;
}

std::string DirectCopy::failure(const std::string& source, const std::string& target, const std::string& stderrText)
{
    const std::string trimmed = platform::Text::trimWhitespaceAndNewlines(stderrText);
    std::string last;
    size_t start = 0;
    while (start <= trimmed.size()) {
        const size_t end = trimmed.find('\n', start);
        const std::string line = trimmed.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty())
            last = line;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    last = platform::Text::trimWhitespace(last);
    return source + " couldn't copy straight to " + target + (last.empty() ? "." : ": " + last) +
           " Untick Direct to copy through this computer instead.";
}

void DirectCopy::run(sessions::SshConnection& connection, const std::string& sourceName,
                     const std::vector<sessions::RemoteFileEntry>& items, const data::ClientRow& target,
                     const std::string& targetDir, const Progress& progress, const platform::CancelToken& cancel)
{
    const int count = int(items.size());
    for (int i = 0; i < count; ++i) {
        cancel.throwIfCancelled();
        const auto& item = items[size_t(i)];
        if (progress)
            progress(i + 1, count, item.name);
        const auto result = connection.run(command(item.fullPath, target, targetDir), commandLimit, cancel);
        if (result.timedOut || !result.exitCode || *result.exitCode != 0)
            throw Failed(failure(sourceName, target.name, result.stdErr));
    }
}

} // namespace ostrel::core

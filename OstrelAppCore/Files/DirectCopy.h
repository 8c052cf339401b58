#pragma once
// Copies items from one SSH host straight to another: the source host runs `scp` to the
// target over the connection already held to it, one command per item. The source host signs
// in to the target by itself and must already know the target's host key. scp writes into the
// files it names, so where the target's own file access is at hand an item goes into a new
// folder beside its target, and once whole is put in its place through that access: a file in
// one step, a folder whole where none is, else file by file into the one there. A copy that
// stops has that folder removed.

#include "OstrelSessions/Sftp/RemoteFile.h"

#include "OstrelData/ClientRows.h"
#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/Error.h"
#include "OstrelPlatform/ShellQuote.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::sessions {
class SftpClient;
class SshConnection;
}

namespace ostrel::core {

namespace DirectCopy {
    class Failed : public Error {
    public:
        explicit Failed(const std::string& message) : Error(message) {}
        std::string message() const { return what(); }
        bool operator==(const Failed& other) const { return message() == other.message(); }
    };

    // Item number from 1, item count, item name.
    using Progress = std::function<void(int, int, const std::string&)>;

    // The command the source host's login shell (of `rules`) runs. Throws Failed for a target
    // folder whose characters a shell on the target would read, or a source path the source's
    // login shell would. `name`: the name the copy gets in the folder (a plain one), else the
    // source's own.
    platform::ShellLine command(platform::ShellRules rules, const std::string& sourcePath,
                                const data::ClientRow& target, const std::string& targetDir,
                                const std::string& name = {});
    std::string failure(const std::string& source, const std::string& target, const std::string& stderrText);
    // `destination`: the target host's files as this side reaches them, which put each copied
    // file in its target's place; without SFTP there, scp writes the target itself.
    void run(sessions::SshConnection& connection, const std::string& sourceName,
             const std::vector<sessions::RemoteFileEntry>& items, const data::ClientRow& target,
             const std::string& targetDir, const Progress& progress, const platform::CancelToken& cancel = {},
             std::shared_ptr<sessions::SftpClient> destination = nullptr);
} // namespace DirectCopy

} // namespace ostrel::core

#pragma once
// Turns connections found in other programs' settings (PuTTY sessions, the ssh config) into
// saved clients: finds them, numbers them as rows for the import dialog, saves the chosen ones
// through the workspace and then links jump hosts to saved clients, saying in plain sentences
// what it could not link. Runs on the caller's thread and keeps nothing between calls.

#include "OstrelAppCore/Workspace/EditRecords.h"
#include "OstrelData/ClientRows.h"
#include "OstrelSessions/Import/ImportedClient.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::core {

class Workspace;

struct ImportSources {
    std::string sshConfigPath;
    std::string knownHostsPath;
    std::string puttyFolder;
    std::string homeDirectory;

    bool operator==(const ImportSources&) const = default;
    // ~/.ssh/config, ~/.ssh/known_hosts, ~/.putty/sessions and the home folder.
    static ImportSources standard();
};

struct ImportCandidate {
    int64_t id = 0;
    sessions::ImportedClient client;
    std::string whereText;
    bool alreadySaved = false;

    bool operator==(const ImportCandidate&) const = default;
    std::string label() const;
};

struct ImportOutcome {
    int64_t imported = 0;
    int64_t failed = 0;
    std::vector<std::string> notes;
    bool operator==(const ImportOutcome&) const = default;
};

// A path to its text, or nothing.
using ImportReadFile = std::function<std::optional<std::string>(const std::string& path)>;

namespace ClientImport {
    // A private key is a few kilobytes; anything else named as one is not read further.
    constexpr size_t MaxIdentityFileBytes = 1u << 20;
    constexpr size_t MaxImportFileBytes = 64u << 20;

    struct Found {
        std::vector<sessions::ImportedClient> found;
        std::vector<std::string> notes;
    };
    Found find(const ImportSources& sources);

    std::vector<ImportCandidate> candidates(const std::vector<sessions::ImportedClient>& found,
                                            const std::vector<std::string>& existingNames, int64_t startingAt);

    // A regular file of at most MaxIdentityFileBytes, as text; nothing otherwise.
    std::optional<std::string> readIdentityFile(const std::string& path);

    ImportOutcome run(const std::vector<sessions::ImportedClient>& chosen, Workspace& workspace,
                      const ImportReadFile& readFile = readIdentityFile);

    // Throws platform::FileError when the file cannot be read, RegFileRegistry::NotARegFile
    // when it is no export.
    std::vector<sessions::ImportedClient> readPuttyExport(const std::string& path);

    ClientDraft draft(const sessions::ImportedClient& client, const ImportReadFile& readFile);
    std::optional<data::ClientRow> resolveJump(
        const sessions::ImportedJump& hop,
        const std::vector<std::pair<sessions::ImportedClient, data::ClientRow>>& justImported,
        const std::vector<data::ClientRow>& saved, const data::Guid& notId);
} // namespace ClientImport

} // namespace ostrel::core

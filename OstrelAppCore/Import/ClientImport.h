#pragma once
// Turns connections found in other programs' settings (PuTTY sessions, the ssh config) into
// saved clients: finds them, numbers them as rows for the import dialog, saves the chosen ones
// through the workspace and then links jump hosts to saved clients, saying in plain sentences
// what it could not link. Runs on the caller's thread and keeps nothing between calls.

#include "OstrelAppCore/Workspace/EditRecords.h"
#include "OstrelAppCore/Workspace/KnownHosts.h"
#include "OstrelData/ClientRows.h"
#include "OstrelSessions/Import/ImportedClient.h"
#include "OstrelPlatform/CancelToken.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
    // Why this client cannot be imported, as a sentence; nothing when it can.
    std::optional<std::string> refusal;

    bool operator==(const ImportCandidate&) const = default;
    std::string label() const;
};

// A found client as the person chose it: which of its forwards keep the address they were
// written with and start with every connection (the others are saved switched off, on
// loopback). Missing entries count as not chosen.
struct ImportChoice {
    sessions::ImportedClient client;
    std::vector<bool> forwardsAsWritten;
};

struct ImportOutcome {
    int64_t imported = 0;
    int64_t failed = 0;
    int64_t trusted = 0;        // host keys
    int64_t notTrusted = 0;     // host keys whose save failed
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
    // A config that asks for more work than its size can need is a note, not rows. Throws
    // CancelledError soon after `cancel` is cancelled.
    Found find(const ImportSources& sources, const platform::CancelToken& cancel = {});

    std::vector<ImportCandidate> candidates(const std::vector<sessions::ImportedClient>& found,
                                            const std::vector<std::string>& existingNames, int64_t startingAt);

    // Names, hosts and users from another program's file are checked as texts from others are:
    // control characters are refused everywhere; the characters that hide or reorder text
    // (platform::Text::isHidden) are refused in hosts and users (they decide where a connection
    // goes) and replaced by U+FFFD in names; a host or user that starts with "-" or holds shell
    // characters is refused.
    std::optional<std::string> refusal(const sessions::ImportedClient& client);
    std::string cleanName(std::string_view name);
    // On one line, every other control character and hiding or reordering mark replaced by
    // U+FFFD, for sentences.
    std::string readable(std::string_view text);

    // A regular file of at most MaxIdentityFileBytes, as text; nothing otherwise.
    std::optional<std::string> readIdentityFile(const std::string& path);

    // The drafts of the chosen clients, their key files read: the slow half of an import, for
    // any thread. `carryOn` is told the count done and the total before each client; false
    // stops, and nothing is returned.
    struct Plan {
        std::vector<std::pair<sessions::ImportedClient, ClientDraft>> drafts;
        int64_t refused = 0;
        std::vector<std::string> notes;
        // Host keys trusted in the same vault edit.
        std::vector<HostKeyToTrust> keys;
    };
    std::optional<Plan> plan(const std::vector<ImportChoice>& chosen, const ImportReadFile& readFile = readIdentityFile,
                             const std::function<bool(size_t done, size_t total)>& carryOn = {});
    // Saves a plan in one vault edit, its host keys too, each jump host linked to a client of
    // the plan or of the vault before it is saved. The workspace's thread.
    ImportOutcome save(Plan plan, Workspace& workspace);
    // plan, then save.
    ImportOutcome run(const std::vector<ImportChoice>& chosen, Workspace& workspace,
                      const ImportReadFile& readFile = readIdentityFile);
    // Every forward saved switched off and on loopback.
    ImportOutcome run(const std::vector<sessions::ImportedClient>& chosen, Workspace& workspace,
                      const ImportReadFile& readFile = readIdentityFile);

    // Whether a forward's listening address is this machine's (or, for a remote forward, the
    // server's) loopback only.
    bool listensOnLoopbackOnly(const sessions::PortForwardSpec& forward);
    // "local forward 0.0.0.0:4445 to fileserver:445", "dynamic forward (SOCKS) 127.0.0.1:1080".
    std::string forwardText(const sessions::PortForwardSpec& forward);
    // Who can reach a forward that listens on more than loopback, as one sentence; nothing for
    // a loopback one.
    std::optional<std::string> whoCanReach(const sessions::PortForwardSpec& forward);
    // The sentence for a key file the client names: its private key goes into the vault.
    std::string keyFileText(const std::string& path);

    // Throws platform::FileError when the file cannot be read, RegFileRegistry::NotARegFile
    // when it is no export.
    std::vector<sessions::ImportedClient> readPuttyExport(const std::string& path);

    ClientDraft draft(const sessions::ImportedClient& client, const ImportReadFile& readFile,
                      const std::vector<bool>& forwardsAsWritten = {});

    // The clients a jump host may name, by lower-cased name and host, made once for a whole
    // import: every client of a fleet behind one bastion asks, so a walk through every client
    // for each (or an index made for each) would make the import's work the square of its size.
    // It points into both lists, which must outlive it.
    class JumpTargets {
    public:
        JumpTargets(const std::vector<std::pair<sessions::ImportedClient, data::ClientRow>>& justImported,
                    const std::vector<data::ClientRow>& saved);
        // A client just imported under the hop's name, else a saved one under it, else a saved
        // one at that host; each the first of its kind that fits the hop's port and user, and
        // never `notId`. Null when none fits.
        const data::ClientRow* find(const sessions::ImportedJump& hop, const data::Guid& notId) const;

    private:
        using ByText = std::unordered_map<std::string, std::vector<const data::ClientRow*>>;
        ByText m_importedByName;
        ByText m_savedByName;
        ByText m_savedByHost;
    };
} // namespace ClientImport

} // namespace ostrel::core

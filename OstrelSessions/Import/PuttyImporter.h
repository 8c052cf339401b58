#pragma once
// Turns PuTTY's saved sessions, read through a RegistryReader (an export file from a PC or
// PuTTY's sessions folder here), into imported clients, with a warning in plain words for each
// setting that cannot be carried over. Passwords are never read; PuTTY stores none.

#include "OstrelSessions/Import/ImportedClient.h"
#include "OstrelSessions/Import/Registry.h"

#include "OstrelPlatform/CancelToken.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::sessions {

namespace PuttyImporter {
    // The key PuTTY itself writes its sessions under; a wrong one makes every import empty.
    inline constexpr std::string_view sessionsKey = "Software\\SimonTatham\\PuTTY\\Sessions";

    // Throws RegFileRegistry::NotARegFile; an export with no usable session gives nothing.
    std::vector<ImportedClient> importRegFile(ByteView data);
    // Throws CancelledError once `cancel` is cancelled, looked at before each session.
    std::vector<ImportedClient> importSessions(const RegistryReader& reader, const platform::CancelToken& cancel = {});
    // ~/.putty/sessions; nothing when there is no such folder.
    std::vector<ImportedClient> importLocalPutty();

    // "%XX" escapes to bytes, read as UTF-8 when valid, else as ISO Latin-1.
    std::string decodeSessionName(std::string_view escaped);
    std::vector<PortForwardSpec> parsePortForwardings(const std::optional<std::string>& text,
                                                      std::vector<std::string>& warnings);
    std::optional<ImportedClient> readSession(const RegistryReader& reader, const std::string& key,
                                              const std::string& name);
} // namespace PuttyImporter

} // namespace ostrel::sessions

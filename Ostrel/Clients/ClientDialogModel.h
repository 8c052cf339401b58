#pragma once
// The state behind the dialog that creates, duplicates and edits a saved client. It loads a
// row, its options and whether a secret is saved into plain fields the form binds to, and on
// save checks the fields in a fixed order, reads a chosen key file, decides what becomes of
// the saved secret and maps everything onto one ClientDraft for Workspace::saveClient. It
// writes nothing itself and keeps no reference to the workspace once made. Saved secrets are
// never put back into a field: an empty secret field keeps what is saved. Main thread.

#include "Ostrel/UI/Published.h"
#include "OstrelAppCore/Workspace/EditRecords.h"
#include "OstrelData/ClientOptions.h"
#include "OstrelData/ClientRows.h"
#include "OstrelData/Guid.h"
#include "OstrelData/Timestamp.h"
#include "OstrelSessions/Local/LocalShells.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::core {
class Workspace;
}

namespace ostrel::app {

// What the dialog finds on this computer when it opens.
struct ClientDialogSources {
    std::vector<sessions::LocalShellProfile> shells;
    std::vector<std::string> serialPorts;
    // The discovered shells; the demo's serial list in a demo, else this computer's devices.
    static ClientDialogSources discover();
};

class ClientDialogModel {
public:
    ClientDialogModel(core::Workspace& workspace, std::optional<data::ClientRow> editing,
                      std::optional<data::ClientRow> prefill, ClientDialogSources sources = ClientDialogSources::discover());
    ClientDialogModel(const ClientDialogModel&) = delete;
    ClientDialogModel& operator=(const ClientDialogModel&) = delete;

    const data::Guid id = data::Guid::random();
    const std::optional<data::ClientRow> editing;
    const std::optional<core::ClientSecret> existingSecret;
    const std::vector<data::Folder> folders;
    const std::vector<data::ClientRow> jumpChoices;
    const std::vector<sessions::LocalShellProfile> shells;
    const std::optional<std::string> sharingId;

    Published<std::string> name;
    Published<std::string> protocolName{"ssh"};
    Published<std::string> host;
    Published<std::string> port{"22"};
    Published<std::string> user;
    Published<std::string> auth{"password"};
    Published<std::string> password;
    Published<std::string> keyPath;
    Published<std::string> passphrase;
    Published<std::optional<data::Guid>> folderId;
    Published<std::optional<std::string>> color;
    Published<bool> aiAllowed{false};
    Published<bool> showAdvanced{false};
    Published<std::optional<data::Guid>> jumpId;
    Published<std::string> keepalive{"30"};
    Published<std::string> proxyType{"none"};
    Published<std::string> proxyHost;
    Published<std::string> proxyPort{"1080"};
    Published<std::string> proxyUser;
    Published<std::string> proxyPassword;
    Published<std::string> startup;
    Published<bool> shellIntegration{true};
    Published<bool> backgroundConnections{true};
    Published<std::string> serialPort;
    Published<std::string> baud{"9600"};
    Published<int64_t> dataBits{8};
    Published<std::string> parity{"none"};
    Published<std::string> stopBits{"1"};
    Published<std::string> flowControl{"none"};
    Published<std::string> shellName;
    Published<std::string> localArgs;
    Published<std::string> elevation{"off"};
    Published<int64_t> elevationStartIn{0};
    Published<int64_t> elevationLasts{60};
    Published<std::string> error;

    // The tab colours offered, in menu order; none is the default colour.
    static const std::vector<std::pair<std::string, std::optional<std::string>>> colours;
    // A key file is read only up to this size: no private key comes near it.
    static constexpr int64_t keyFileLimit = 65'536;

    // Checks the fields and builds the draft; on the first problem sets `error` (and for some
    // opens the advanced rows) and gives nothing. May read the key file.
    std::optional<core::ClientDraft> draft(const data::Timestamp& now = data::Timestamp::now());
    // The elevation part of the options for a save at `now`.
    data::ClientOptions elevationDraft(const data::Timestamp& now) const;

    bool hasSavedSecret() const { return editing && editing->credentialId.has_value(); }
    bool hasPasswordForSudo() const;
    bool elevationTouched() const { return m_elevationTouched; }
    // Whether the person changed any field since the dialog opened.
    bool edited() const { return m_edited; }
    const data::ClientOptions& savedOptions() const { return m_savedOptions; }
    std::string savedNote() const;

    // Calls `changed` after every change of any field; removed with the number given.
    uint64_t observe(std::function<void()> changed);
    void removeObserver(uint64_t id);

    // The folder a key file chooser opens in: ~/.ssh when it exists, else the home folder.
    static std::string keyFolder();
    // This computer's serial devices now (the demo's list in a demo); read on each call.
    static std::vector<std::string> serialDevices();
    // "~" and "~/…" expanded to the home folder; anything else as it is.
    static std::string expandTilde(std::string_view path);

    // Outcome of reading a typed key path: the key text, or the sentence of its failure.
    struct KeyRead {
        std::optional<std::string> key;
        std::string problem;
    };
    static KeyRead readKeyFile(std::string_view typedPath);

private:
    void load(const std::optional<data::ClientRow>& source, const ClientDialogSources& sources);
    void watchFields();
    std::nullopt_t fail(std::string message, bool openAdvanced = false);
    void notify();
    std::string defaultPortText() const;

    data::ClientOptions m_savedOptions;
    bool m_elevationTouched = false;
    bool m_edited = false;
    bool m_loading = true;
    uint64_t m_nextObserver = 0;
    std::map<uint64_t, std::function<void()>> m_observers;
};

namespace ClientNumbers {
    // After trimming spaces and tabs: an optional sign and one or more decimal digits, within
    // a signed 64-bit integer.
    std::optional<int64_t> parse(std::string_view text);
} // namespace ClientNumbers

} // namespace ostrel::app

#pragma once
// Whether, and how, a saved login can be checked here, and what a tool needs to run with it:
// its variables, the secrets to blank out of output, the missing program to offer. A check
// probes an MCP connector with one "initialize" request, or runs the service's check command
// through the login shell in a process group of its own. Results are (ok, message) pairs;
// nothing throws. The checks block: run them off the main thread.

#include "OstrelAppCore/Accounts/CliTools.h"
#include "OstrelAppCore/Workspace/EditRecords.h"
#include "OstrelData/AccountRow.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform {
class Http;
}

namespace ostrel::core {

namespace AccountChecks {
    struct Result {
        bool ok = false;
        std::string message;
        // The service has no check command: the login was not checked, though nothing failed.
        bool unchecked = false;
        friend bool operator==(const Result&, const Result&) = default;
    };

    bool hasCheck(const data::AccountRow& account);
    bool shouldCheckAfterSave(const data::AccountRow& account, const std::optional<AccountSecret>& saved,
                              const std::optional<AccountSecret>& before);

    std::map<std::string, std::string> variables(const data::AccountRow& account, const std::optional<AccountSecret>& secret);
    std::map<std::string, std::string> environment(const data::AccountRow& account, const std::optional<AccountSecret>& secret);
    std::vector<std::string> secretValues(const data::AccountRow& account, const std::optional<AccountSecret>& secret);
    std::optional<CliTools::Tool> installableTool(const data::AccountRow& account);
    bool needsTool(const data::AccountRow& account);
    // https anywhere; plain http only to this computer (localhost, 127.0.0.0/8, ::1).
    bool isAllowedAddress(const std::string& address);
    std::optional<std::string> serverName(const std::string& body);

    Result testMcp(const std::string& address, const std::optional<std::string>& token, platform::Http* http = nullptr);
    Result test(const data::AccountRow& account, const std::optional<AccountSecret>& secret, platform::Http* http = nullptr,
                const std::optional<std::string>& shell = std::nullopt,
                std::chrono::seconds timeout = std::chrono::seconds(40));
    // The login check: no web check plan exists here, so git hosts get their sentences and
    // everything else goes to test().
    Result check(const data::AccountRow& account, const std::optional<AccountSecret>& secret,
                 platform::Http* http = nullptr, const std::optional<std::string>& shell = std::nullopt,
                 std::chrono::seconds timeout = std::chrono::seconds(40));

    struct SavedLine {
        std::string text;
        bool isError = false;
        friend bool operator==(const SavedLine&, const SavedLine&) = default;
    };
    SavedLine savedLine(bool ok, const std::string& message);
} // namespace AccountChecks

} // namespace ostrel::core

#pragma once
// Texts that go into the detail of a session's audit entry.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

namespace AuditDetail {
    // The protocol names a session entry's detail may carry: ssh, telnet, raw, serial, local.
    const std::vector<std::string>& protocols();
    // The shell names it may carry: zsh, bash, fish, sh, other.
    const std::vector<std::string>& shellKinds();
    // The shell an executable runs: its file name, lower case, a login shell's "-" removed,
    // when that is zsh, bash, fish or sh; "other" for anything else.
    std::string shellKind(std::string_view executable);
    // The shell kind of a local session; none for any other protocol.
    std::optional<std::string> shell(std::string_view protocolName, const std::optional<std::string>& executable);
} // namespace AuditDetail

} // namespace ostrel::core

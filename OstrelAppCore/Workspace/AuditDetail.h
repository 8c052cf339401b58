#pragma once
// Texts that go into the detail of a session's audit entry.

#include <string>
#include <string_view>

namespace ostrel::core {

namespace AuditDetail {
    // The shell an executable runs: its file name, lower case, a login shell's "-" removed,
    // when that is zsh, bash, fish or sh; "other" for anything else.
    std::string shellKind(std::string_view executable);
} // namespace AuditDetail

} // namespace ostrel::core

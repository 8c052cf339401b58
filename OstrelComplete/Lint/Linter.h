#pragma once
// The command checker: risky command lines (deleting the file system or the home folder,
// formatting or overwriting a disk, world-writable system folders, fork bombs, scripts run
// straight from the internet) and wasteful two-command pipes, some with a rewritten line that
// does the same in one command. Pure logic on the tokenizer's segments; any thread may call.

#include "OstrelComplete/Model/CompletionModel.h"

#include <optional>
#include <vector>

namespace ostrel::complete {

enum class LintSeverity : uint8_t { info = 0, warning = 1, danger = 2 };

std::optional<LintSeverity> lintSeverity(int rawValue);

struct LintFinding {
    Text rule;
    LintSeverity severity = LintSeverity::info;
    Text message;
    TextSpan range;
    std::optional<Text> rewritten;
    bool operator==(const LintFinding&) const = default;
};

namespace Linter {
    inline const Text rmRoot = u"rm-dangerous-target";
    inline const Text rmUnsetVariable = u"rm-unset-variable";
    inline const Text rmCurrentDirectory = u"rm-current-directory";
    inline const Text chmodWorldWritable = u"chmod-777";
    inline const Text mkfs = u"mkfs";
    inline const Text ddDevice = u"dd-device";
    inline const Text redirectToDevice = u"redirect-to-device";
    inline const Text forkBomb = u"fork-bomb";
    inline const Text pipeToShell = u"pipe-to-shell";
    inline const Text uselessCat = u"useless-cat";
    inline const Text grepCount = u"grep-count";
    inline const Text lsGrep = u"ls-grep";
    inline const Text grepAwk = u"grep-awk";
    inline const Text findGrep = u"find-grep";
    inline const Text sortUniq = u"sort-uniq";

    // Most severe first, then by start; equal findings keep the order the rules found them.
    std::vector<LintFinding> check(TextView line, ShellKind shell);
} // namespace Linter

} // namespace ostrel::complete

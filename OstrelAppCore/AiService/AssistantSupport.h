#pragma once
// The small pieces between the assistant's user interface and the AI layer: the context of
// the terminal the person looks at, the screen text that may be shared, the question about a
// failed command, the line under an answer, and reading and printing dollar amounts. Numbers
// in the C locale, whatever the person's. Pure functions.

#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelAI/Assistant/AssistantContext.h"
#include "OstrelAI/Assistant/AssistantRecords.h"
#include "OstrelAI/Json/JSON.h"
#include "OstrelData/ClientRows.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {

namespace AssistantSupport {
    ai::AssistantContext context(const std::optional<data::ClientRow>& client, const std::optional<std::string>& screen,
                                 const std::optional<std::string>& localShell);
    // The recent text, only when sharing is on and the tab's saved client lets AI see it.
    std::optional<std::string> screen(bool share, const std::optional<data::ClientRow>& client,
                                      const std::function<std::string()>& recent);
    // The same, with the client's saved secrets blanked, so a password the screen shows never
    // reaches a model. Main thread.
    std::optional<std::string> screen(Workspace& workspace, bool share, const std::optional<data::ClientRow>& client,
                                      const std::function<std::string()>& recent);
    // A client's saved secrets (password, private key, its passphrase, proxy password) and every
    // other saved client's password, passphrase and proxy password (a file or a command line on
    // the host may hold any of them), longest first. Main thread.
    std::vector<std::string> savedSecrets(Workspace& workspace, const data::ClientRow& client);
    std::string explainQuestion(const std::string& command, std::optional<int64_t> exitCode);
    // "Work · m1 · 12.3s · $0.0123".
    std::string metaLine(const ai::AnswerMeta& meta);

    struct Cap {
        enum class Kind { Invalid, None, Amount };
        Kind kind = Kind::Invalid;
        double dollars = 0;
        bool operator==(const Cap&) const = default;
    };
    Cap parseCap(std::string_view text);
    // Two decimals, trailing zeros of the fraction dropped: 5, 3.1, 12.25.
    std::string trimmed(double value);
    // A number in the C locale with `places` decimals ("%.Nf").
    std::string fixed(double value, int places);
} // namespace AssistantSupport

} // namespace ostrel::core

#include "OstrelSecurity/RecoveryKeyCheck.h"

#include "OstrelPlatform/Text.h"
#include "OstrelSecurity/KeyVault.h"

#include <sodium.h>

namespace ostrel::security {

std::string RecoveryKeyCheck::plain(std::string_view recoveryKey)
{
    std::optional<std::string> letters = KeyVault::normalizeRecoveryKey(recoveryKey);
    if (!letters)
        throw NotARecoveryKey();
    return std::move(*letters);
}

int RecoveryKeyCheck::randomStart()
{
    if (!KeyVault::ready())
        throw KeyVaultError("The encryption library could not start.");
    // randombytes_uniform rejects the biased top of the range.
    const auto group = static_cast<int>(randombytes_uniform(length / span));
    return span * group + 1;
}

std::string RecoveryKeyCheck::prompt(int start)
{
    return "characters " + std::to_string(start) + " to " + std::to_string(start + span - 1);
}

bool RecoveryKeyCheck::verify(std::string_view recoveryKey, int start, std::string_view typed)
{
    const std::string letters = plain(recoveryKey);
    if (start < 1 || start + span - 1 > length)
        return false;
    std::string cleaned;
    for (char c : platform::Text::uppercased(typed)) {
        if (c == '-' || c == ' ' || c == '\t')
            continue;
        cleaned += c == '0' ? 'O' : c == '1' ? 'I' : c;
    }
    return cleaned == std::string_view(letters).substr(static_cast<size_t>(start - 1), span);
}

} // namespace ostrel::security

#pragma once
// The retyping check after a recovery key is shown: the person types one group of four.

#include <string>
#include <string_view>

namespace ostrel::security {

class RecoveryKeyCheck {
public:
    RecoveryKeyCheck() = delete;

    static constexpr int length = 32;   // letters in a key
    static constexpr int span = 4;      // letters to retype

    // The 32 letters; throws NotARecoveryKey.
    static std::string plain(std::string_view recoveryKey);
    // 1, 5, 9, ... or 29: the first letter of a group drawn uniformly at random.
    static int randomStart();
    // "characters 5 to 8".
    static std::string prompt(int start);
    // Whether `typed` is the key's letters start to start + 3 (1-based), typed in any case,
    // with dashes, blanks or tabs between them and 0 or 1 for O or I. Throws NotARecoveryKey.
    static bool verify(std::string_view recoveryKey, int start, std::string_view typed);
};

} // namespace ostrel::security

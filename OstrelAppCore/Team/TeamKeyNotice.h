#pragma once
// What the person is shown when the keys their computer pinned for the organisation change:
// the organisation, the keys before and after as fingerprints, and what the change means, in
// plain words. Pure.

#include "OstrelAppCore/Team/TeamPins.h"

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

struct KeyNotice {
    std::string title;
    std::string message;
    bool operator==(const KeyNotice&) const = default;
};

namespace TeamKeyNotice {
    // At most this many fingerprints of one kind are written out; a count says the rest.
    inline constexpr size_t mostNamed = 5;
    // Groups of four hexadecimal digits: "3f2a 9c01 …".
    std::string fingerprintText(std::string_view fingerprint);
    // `orgName` as it may be shown; `pins` the record the changes come from.
    KeyNotice notice(std::string_view orgName, const PinRecord& pins, const std::vector<KeyChange>& changes);
} // namespace TeamKeyNotice

} // namespace ostrel::core

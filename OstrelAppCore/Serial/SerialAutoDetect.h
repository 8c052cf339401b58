#pragma once
// Finding a serial line's speed: open the port at each common speed in turn, send Enter,
// listen for about a second, score how readable the reply is, and keep the speed that reads
// best when it reads well enough. The driver runs against any probe, so tests can give one.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/CancelToken.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

struct BaudScore {
    int64_t baud = 0;
    double score = 0;
    int64_t bytes = 0;
    bool operator==(const BaudScore&) const = default;
};

struct AutoDetectResult {
    std::optional<int64_t> best;
    std::vector<BaudScore> scores;
    bool operator==(const AutoDetectResult&) const = default;
};

namespace ReadabilityScorer {
    double score(ByteView bytes);
    double score(std::string_view text);
    // One value per scalar: the scalar below 128, else 255.
    Bytes bytes(std::string_view text);
} // namespace ReadabilityScorer

class SerialProbe {
public:
    virtual ~SerialProbe() = default;
    // The bytes heard at `baud`; throws when the port can't be opened, CancelledError when
    // cancelled.
    virtual Bytes probe(const std::string& port, int64_t baud, const platform::CancelToken& cancel) = 0;
};

// Talks to the real port through a serial session at 8N1.
class SerialSessionProbe : public SerialProbe {
public:
    std::chrono::milliseconds firstWait{400};
    std::chrono::milliseconds secondWait{700};
    Bytes probe(const std::string& port, int64_t baud, const platform::CancelToken& cancel) override;
};

namespace SerialAutoDetect {
    inline const std::vector<int64_t> commonRates{9600, 115200, 38400, 57600, 19200, 4800};
    inline constexpr double minimumScore = 0.5;

    // Blocking, off the main thread. `trying` is told each speed before it is tried. The
    // first failing probe ends the run with its error.
    AutoDetectResult run(SerialProbe& probe, const std::string& port, const std::vector<int64_t>& rates,
                         const std::function<void(int64_t)>& trying = {}, const platform::CancelToken& cancel = {});
    std::string message(const AutoDetectResult& result);
    std::string failure(const std::exception& error);
} // namespace SerialAutoDetect

} // namespace ostrel::core

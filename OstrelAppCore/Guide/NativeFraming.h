#pragma once
// Browser native messaging: every message is one frame, a 4-byte little-endian length and that
// many bytes of UTF-8 JSON. Reading waits on a descriptor until it is readable or the reader's
// token is cancelled, which ends the wait at once even on quiet input; each way a read fails
// has its own result. Stateless; a caller writing from several threads serialises whole frames
// itself.

#include "OstrelAI/Json/JSON.h"
#include "OstrelPlatform/Error.h"
#include "OstrelPlatform/PollWait.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace ostrel::core {

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Exactly `count` bytes, or fewer when the input ended, failed or the reader was told to
    // stop; fewer means no more will come for this request.
    virtual std::vector<uint8_t> readBytes(size_t count) = 0;
};

// Reads from a descriptor it does not own and never closes; a cancel of `stop` ends a read.
class FdSource final : public FrameSource {
public:
    FdSource(int fd, const platform::CancelToken& stop);
    std::vector<uint8_t> readBytes(size_t count) override;

private:
    int m_fd;
    platform::PollWait m_wait;
};

namespace NativeFraming {
    inline constexpr size_t maxIncoming = 65536;
    inline constexpr size_t maxOutgoing = 524288;

    enum class Failure { None, Closed, Truncated, Empty, TooLarge };

    struct Frame {
        std::optional<std::vector<uint8_t>> bytes;   // present exactly when the read succeeded
        Failure failure = Failure::None;
        bool operator==(const Frame&) const = default;
    };

    class TooLarge : public ostrel::Error {
    public:
        TooLarge() : Error("The message is too large to send.") {}
    };

    // The body is left unread when its announced length is over `limit`, so memory stays
    // bounded by the limit whatever the peer announces.
    Frame read(FrameSource& source, uint32_t limit);
    // Header and body; throws TooLarge for a body over maxOutgoing.
    std::vector<uint8_t> pack(const ai::JSONObject& message);
    // True when every byte went out; a frame too large is not written at all.
    bool write(int fd, const ai::JSONObject& message);
} // namespace NativeFraming

} // namespace ostrel::core

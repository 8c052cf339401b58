#pragma once
// Cuts one assistant answer into "reply" messages for a phone: at most 60,000 UTF-16 code
// units in all, at most 24 fragments, each fragment's text at most 6,000 UTF-8 bytes and its
// whole message at most the channel's 8,192 bytes, never splitting a surrogate pair. A stream
// hands a fragment out early only once it is full, so short pieces wait for more text; the
// last fragment is final and ends with the cut note when the answer had to be shortened.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::phonecontrol {

namespace ReplyFragments {
    constexpr size_t maxChars = 60000;
    constexpr int64_t maxFragments = 24;
    constexpr size_t maxTextBytes = 6000;
    constexpr std::string_view cutNote = "\n\n(answer cut)";
    constexpr std::string_view noAnswer = "(no answer)";

    struct Fragment {
        int64_t seq = 0;
        std::string text;
        bool final = false;
        friend bool operator==(const Fragment&, const Fragment&) = default;
    };

    // One per question, owned by the one task that answers it: add, nextFull until it gives
    // nothing, repeated; then finish once.
    class Stream {
    public:
        explicit Stream(std::string askId) : m_askId(std::move(askId)) {}

        const std::string& askId() const { return m_askId; }
        void add(std::string_view piece);
        std::optional<Fragment> nextFull();
        // The remaining fragments, the last one final. A second call gives nothing.
        std::vector<Fragment> finish();
        int64_t sent() const { return m_seq; }
        bool isCut() const { return m_cut; }

    private:
        std::string m_askId;
        std::u16string m_pending;
        size_t m_total = 0;
        int64_t m_seq = 0;
        bool m_cut = false;
        bool m_finished = false;
    };

    // The fragments of a complete answer: one add, nextFull until none, then finish.
    std::vector<Fragment> split(std::string_view askId, std::string_view answer);
    // How many leading code units of `text` fit fragment `seq` with `suffix` after them;
    // at least one character, so every call makes progress.
    size_t take(std::string_view askId, int64_t seq, std::u16string_view text, std::string_view suffix);
    // The byte length of the "reply" message used for the fit test: a placeholder id of 36
    // characters and a 13-digit time, so it equals the real message's length (or exceeds it
    // by one byte for a final one).
    size_t size(std::string_view askId, int64_t seq, std::string_view text);
} // namespace ReplyFragments

} // namespace ostrel::phonecontrol

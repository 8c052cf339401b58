#include "OstrelPlatform/Utf8.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OSTREL_UTF8_SSSE3 1
#endif

namespace ostrel::platform::Utf8 {

namespace {

bool wellFormedStepping(const uint8_t* p, const uint8_t* end)
{
    for (;;) {
        p += asciiRun(p, end);
        if (p == end)
            return true;
        const Sequence sequence = sequenceAt(p, end);
        if (!sequence.wellFormed)
            return false;
        p += sequence.length;
    }
}

#if OSTREL_UTF8_SSSE3
// Sixteen bytes a step, by the lookup method of Keiser and Lemire ("Validating UTF-8 in less
// than one instruction per byte", Software: Practice and Experience 51(5), 2021): each byte and
// the one before it are classified by three table look-ups (the first byte's high and low
// nibble, the second byte's high nibble), whose bits name the faults of table 3-7 that the pair
// could be; a pair is at fault when all three agree on one. What one pair cannot see (a third
// or fourth byte that should be a continuation) is checked against the leads two and three
// bytes back.
namespace lookup {
constexpr uint8_t TooShort = 1 << 0;     // a lead or ASCII, then a lead: a continuation missing
constexpr uint8_t TooLong = 1 << 1;      // ASCII, then a continuation
constexpr uint8_t Overlong3 = 1 << 2;    // E0, then 80..9F
constexpr uint8_t TooLarge = 1 << 3;     // F4, then 90..BF; F5..FF, then 90..BF
constexpr uint8_t Surrogate = 1 << 4;    // ED, then A0..BF
constexpr uint8_t Overlong2 = 1 << 5;    // C0 or C1, then a continuation
constexpr uint8_t TooLarge1000 = 1 << 6; // F5..FF, then 80..8F
constexpr uint8_t Overlong4 = 1 << 6;    // F0, then 80..8F
constexpr uint8_t TwoContinuations = 1 << 7;
constexpr uint8_t Carry = TooShort | TooLong | TwoContinuations;

inline char c(uint8_t byte) { return static_cast<char>(byte); }
} // namespace lookup

struct Tables {
    __m128i firstHigh, firstLow, secondHigh;
};

// A block's last three bytes start a sequence that needs the next block: what is left above
// these after a saturating subtraction.
[[gnu::target("ssse3")]] inline __m128i cutLeads(__m128i block)
{
    using lookup::c;
    const __m128i lastLeads = _mm_setr_epi8(c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF),
                                            c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xF0 - 1), c(0xE0 - 1),
                                            c(0xC0 - 1));
    return _mm_subs_epu8(block, lastLeads);
}

// The faults of `input`, whose sixteen bytes follow those of `previous`.
[[gnu::target("ssse3")]] inline __m128i blockFaults(const Tables& t, __m128i input, __m128i previous)
{
    using lookup::c;
    if (_mm_movemask_epi8(input) == 0)
        return cutLeads(previous);
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i before1 = _mm_alignr_epi8(input, previous, 15);
    const __m128i special = _mm_and_si128(
        _mm_and_si128(_mm_shuffle_epi8(t.firstHigh, _mm_and_si128(_mm_srli_epi16(before1, 4), nibble)),
                      _mm_shuffle_epi8(t.firstLow, _mm_and_si128(before1, nibble))),
        _mm_shuffle_epi8(t.secondHigh, _mm_and_si128(_mm_srli_epi16(input, 4), nibble)));
    const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(input, previous, 14), _mm_set1_epi8(c(0xE0 - 0x80)));
    const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(input, previous, 13), _mm_set1_epi8(c(0xF0 - 0x80)));
    const __m128i mustContinue = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(c(0x80)));
    return _mm_xor_si128(mustContinue, special);
}

[[gnu::target("ssse3")]] bool wellFormedSsse3(const uint8_t* p, const uint8_t* end)
{
    using namespace lookup;
    const Tables t{
        _mm_setr_epi8(c(TooLong), c(TooLong), c(TooLong), c(TooLong), c(TooLong), c(TooLong), c(TooLong), c(TooLong),
                      c(TwoContinuations), c(TwoContinuations), c(TwoContinuations), c(TwoContinuations),
                      c(TooShort | Overlong2), c(TooShort), c(TooShort | Overlong3 | Surrogate),
                      c(TooShort | TooLarge | TooLarge1000 | Overlong4)),
        _mm_setr_epi8(c(Carry | Overlong3 | Overlong2 | Overlong4), c(Carry | Overlong2), c(Carry), c(Carry),
                      c(Carry | TooLarge), c(Carry | TooLarge | TooLarge1000), c(Carry | TooLarge | TooLarge1000),
                      c(Carry | TooLarge | TooLarge1000), c(Carry | TooLarge | TooLarge1000),
                      c(Carry | TooLarge | TooLarge1000), c(Carry | TooLarge | TooLarge1000),
                      c(Carry | TooLarge | TooLarge1000), c(Carry | TooLarge | TooLarge1000),
                      c(Carry | TooLarge | TooLarge1000 | Surrogate), c(Carry | TooLarge | TooLarge1000),
                      c(Carry | TooLarge | TooLarge1000)),
        _mm_setr_epi8(c(TooShort), c(TooShort), c(TooShort), c(TooShort), c(TooShort), c(TooShort), c(TooShort),
                      c(TooShort), c(TooLong | Overlong2 | TwoContinuations | Overlong3 | TooLarge1000 | Overlong4),
                      c(TooLong | Overlong2 | TwoContinuations | Overlong3 | TooLarge),
                      c(TooLong | Overlong2 | TwoContinuations | Surrogate | TooLarge),
                      c(TooLong | Overlong2 | TwoContinuations | Surrogate | TooLarge), c(TooShort), c(TooShort),
                      c(TooShort), c(TooShort)),
    };
    __m128i previous = _mm_setzero_si128();
    __m128i error = _mm_setzero_si128();
    for (; end - p >= 16; p += 16) {
        const __m128i input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        error = _mm_or_si128(error, blockFaults(t, input, previous));
        previous = input;
    }
    if (p < end) {
        // The rest, padded with NULs: ASCII, so a sequence cut by the end shows as one.
        alignas(16) uint8_t tail[16] = {};
        std::memcpy(tail, p, static_cast<size_t>(end - p));
        const __m128i input = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
        error = _mm_or_si128(error, blockFaults(t, input, previous));
        previous = input;
    }
    error = _mm_or_si128(error, cutLeads(previous));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}

using WellFormed = bool (*)(const uint8_t*, const uint8_t*);

// Chosen on first use rather than at start-up, so that a static object of another file that
// checks text while it is made finds the choice made.
WellFormed wellFormedHere()
{
    static const WellFormed chosen = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") ? wellFormedSsse3 : wellFormedStepping;
    }();
    return chosen;
}
#endif

} // namespace

bool isWellFormed(const uint8_t* p, const uint8_t* end)
{
#if OSTREL_UTF8_SSSE3
    // A short text is stepped through: the vector set-up costs more than it saves.
    if (end - p < 16)
        return wellFormedStepping(p, end);
    return wellFormedHere()(p, end);
#else
    return wellFormedStepping(p, end);
#endif
}

size_t validRun(const uint8_t* p, const uint8_t* end)
{
    // In slices, each checked whole, so that text with a fault early is not checked to its end
    // each time; a slice ends before a lead or ASCII byte, where no sequence is cut. The slice
    // a fault is in is stepped through to find it.
    constexpr std::ptrdiff_t Slice = 512;
    const uint8_t* start = p;
    while (end - p > Slice) {
        const uint8_t* cut = p + Slice;
        for (int back = 0; back < 3 && (*cut & 0xC0) == 0x80; ++back)
            --cut;
        if (!isWellFormed(p, cut))
            break;
        p = cut;
    }
    for (;;) {
        p += asciiRun(p, end);
        if (p == end)
            break;
        const Sequence sequence = sequenceAt(p, end);
        if (!sequence.wellFormed)
            break;
        p += sequence.length;
    }
    return static_cast<size_t>(p - start);
}

void appendRepaired(std::string_view text, std::string& out)
{
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const size_t valid = validRun(p, end);
        out.append(reinterpret_cast<const char*>(p), valid);
        p += valid;
        if (p == end)
            break;
        out += Replacement;
        p += sequenceAt(p, end).length;
    }
}

} // namespace ostrel::platform::Utf8

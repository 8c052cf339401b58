#include "OstrelPhoneControl/ReplyFragments.h"

#include "OstrelPhoneControl/PhoneMessages.h"
#include "OstrelPlatform/Text.h"

namespace ostrel::phonecontrol {

namespace Text = platform::Text;

namespace {

constexpr int64_t LastSeq = ReplyFragments::maxFragments - 1;
constexpr std::string_view PlaceholderId = "00000000-0000-0000-0000-000000000000";
const PhoneTime PlaceholderTime{std::chrono::seconds(1'000'000'000)};

bool isHigh(char16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLow(char16_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

bool fits(std::string_view askId, int64_t seq, const std::string& text)
{
    return text.size() <= ReplyFragments::maxTextBytes && ReplyFragments::size(askId, seq, text) <= PhoneMessages::maxPlaintext;
}

bool prefixFits(std::string_view askId, int64_t seq, std::u16string_view text, size_t count, std::string_view suffix)
{
    return fits(askId, seq, Text::toUtf8(text.substr(0, count)) + std::string(suffix));
}

} // namespace

size_t ReplyFragments::size(std::string_view askId, int64_t seq, std::string_view text)
{
    return PhoneMessages::measure(PhoneMessages::reply(askId, seq, text, false, PlaceholderId, PlaceholderTime));
}

size_t ReplyFragments::take(std::string_view askId, int64_t seq, std::u16string_view text, std::string_view suffix)
{
    const size_t n = text.size();
    if (prefixFits(askId, seq, text, n, suffix))
        return n;
    if (n == 0)
        return 0;
    // The whole text was tried first, so a fragment costs about log2(n) measurements.
    size_t low = 0, high = n;
    while (low < high) {
        const size_t mid = (low + high + 1) / 2;
        size_t tried = mid;
        if (mid < n && isHigh(text[mid - 1]) && isLow(text[mid]))
            tried = mid - 1;
        if (prefixFits(askId, seq, text, tried, suffix))
            low = mid;
        else
            high = mid - 1;
    }
    if (low > 0 && low < n && isHigh(text[low - 1]) && isLow(text[low]))
        --low;
    if (low == 0)
        return n >= 2 && isHigh(text[0]) && isLow(text[1]) ? 2 : 1;
    return low;
}

void ReplyFragments::Stream::add(std::string_view piece)
{
    if (m_cut || m_finished)
        return;
    std::u16string units = Text::toUtf16(piece);
    if (units.empty())
        return;
    const size_t budget = maxChars - m_total;
    if (units.size() > budget) {
        size_t keep = budget;
        if (keep > 0 && isHigh(units[keep - 1]))
            --keep;
        units.resize(keep);
        m_cut = true;
    }
    m_pending += units;
    m_total += units.size();
}

std::optional<ReplyFragments::Fragment> ReplyFragments::Stream::nextFull()
{
    if (m_finished || m_seq >= LastSeq || m_pending.empty())
        return std::nullopt;
    const size_t k = take(m_askId, m_seq, m_pending, "");
    if (k >= m_pending.size())
        return std::nullopt;
    Fragment fragment{m_seq, Text::toUtf8(std::u16string_view(m_pending).substr(0, k)), false};
    m_pending.erase(0, k);
    ++m_seq;
    return fragment;
}

std::vector<ReplyFragments::Fragment> ReplyFragments::Stream::finish()
{
    std::vector<Fragment> result;
    if (m_finished)
        return result;
    m_finished = true;
    std::u16string rest = Text::toUtf16(Text::toUtf8(m_pending));
    m_pending.clear();
    if (rest.empty() && m_seq == 0)
        rest = Text::toUtf16(noAnswer);
    const std::u16string note = Text::toUtf16(cutNote);
    if (m_cut)
        rest += note;
    while (m_seq != LastSeq) {
        const size_t k = take(m_askId, m_seq, rest, "");
        if (k < rest.size()) {
            result.push_back({m_seq, Text::toUtf8(std::u16string_view(rest).substr(0, k)), false});
            rest.erase(0, k);
            ++m_seq;
            continue;
        }
        result.push_back({m_seq++, Text::toUtf8(rest), true});
        return result;
    }
    if (take(m_askId, LastSeq, rest, "") >= rest.size()) {
        result.push_back({LastSeq, Text::toUtf8(rest), true});
    } else {
        // The fragments ran out: the answer ends here, with the note once.
        if (rest.size() >= note.size() && rest.compare(rest.size() - note.size(), note.size(), note) == 0)
            rest.resize(rest.size() - note.size());
        const size_t k = take(m_askId, LastSeq, rest, cutNote);
        result.push_back({LastSeq, Text::toUtf8(std::u16string_view(rest).substr(0, k)) + std::string(cutNote), true});
    }
    ++m_seq;
    return result;
}

std::vector<ReplyFragments::Fragment> ReplyFragments::split(std::string_view askId, std::string_view answer)
{
    Stream stream{std::string(askId)};
    stream.add(answer);
    std::vector<Fragment> result;
    while (auto fragment = stream.nextFull())
        result.push_back(std::move(*fragment));
    auto rest = stream.finish();
    result.insert(result.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    return result;
}

} // namespace ostrel::phonecontrol

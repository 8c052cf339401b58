// The data model's JSON reader on the shared lexer, with this type's rules: a byte-order
// mark is skipped, nesting deeper than 64 levels is refused, ill-formed UTF-8 is refused,
// numbers stay the text they were read as, a repeated key is kept as read, and every fault
// throws ParseError naming the byte offset at which it was found.

#include "OstrelData/JSONValue.h"

#include "OstrelData/JSONLexer.h"
#include "OstrelPlatform/BlockPool.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace ostrel::data {

namespace {

struct DataRules {
    static constexpr bool SkipByteOrderMark = true;
    static constexpr int MaxDepth = 64;
    static constexpr bool RepairUtf8 = false;
    static constexpr bool LeadingZeros = false;
};

} // namespace

// Builds JSONValues for the lexer, each container's items in place in the list it keeps.
// Siblings tend to be alike (the rows of a table), so a list starts with room for as many
// items as the last two lists of its kind closed at its place (its depth and member key) held,
// and an empty one with none: an array the smaller, so that siblings that alternate between a
// long and a short one take no long room for a short one and grow in the rooms their neighbours
// left; an object as wide as both where they agree, else a quarter over the larger, as a member
// costs more to move as its list grows than its room costs, and what it leaves is used again
// alike. A list that ends with room to spare is cut to size (an
// array in its block exactly, an object whose spare room passes twice its text to within an
// eighth, any other to within an eighth), and the room it leaves in its block is used again
// by the lists after it; a list in a mapping of its own has the memory past its items given
// back. So whatever the siblings, a tree holds little more than its items, and a text whose tree
// would take more than JSONValue::TreeBytesPerTextByte times its size (and a little) is refused:
// the tree's memory is counted as it is taken.
class JSONReader {
public:
    // What fits in a std::string's own buffer, which costs no block of its own.
    static constexpr size_t ShortText = 15;
    // How many texts a block being written to is counted as holding: so many that values
    // already made can go without the count reaching zero; what was not handed out is given
    // back when the block is left.
    static constexpr size_t Unclaimed = size_t(1) << 48;

    // `input`, when given, holds `bytes` and is released by the reader.
    static JSONValue read(ByteView bytes, const JSONValue::MemberFilter* keep, JSONValue::TextBlock* input = nullptr,
                          size_t budget = 0);

private:
    // Where the lexer writes a string's text: the end of the current block of shared text. A text
    // that fits the short-string buffer is copied out and its room used again; a longer one keeps
    // its slice. The block is counted as holding a great many texts while it is written to, so the
    // values already made can go (a fault frees them at once) without the count reaching zero, and
    // the texts it did not hand out are given back when it is left.
    class TextPool {
    public:
        using TextBlock = JSONValue::TextBlock;

        // `input`: the text given to the reader, which strings without escapes point into.
        TextPool(JSONReader& reader, TextBlock* input) : m_reader(reader), m_input(input) {}
        TextPool(const TextPool&) = delete;
        TextPool& operator=(const TextPool&) = delete;
        ~TextPool()
        {
            leave();
            if (m_input)
                TextBlock::release(m_input, Unclaimed - m_inputClaimed);
        }

        void begin()
        {
            m_start = m_end;
            m_view = nullptr;
        }
        // A string's text where it stands in the input; only a long one is worth pointing at.
        void whole(const char* bytes, size_t size)
        {
            if (!m_input || size <= ShortText) {
                append(bytes, size);
                return;
            }
            m_view = bytes;
            m_viewSize = size;
        }
        bool viewing() const { return m_view != nullptr; }
        JSONValue::SharedText claimView()
        {
            ++m_inputClaimed;
            return JSONValue::SharedText(std::exchange(m_view, nullptr), m_viewSize, m_input);
        }
        void append(const char* bytes, size_t size)
        {
            if (size > static_cast<size_t>(m_limit - m_end))
                grow(size);
            // Most runs between escapes are a few bytes: two overlapping fixed-size copies
            // instead of a call.
            if (size >= 4 && size <= 8) {
                std::memcpy(m_end, bytes, 4);
                std::memcpy(m_end + size - 4, bytes + size - 4, 4);
            } else if (size > 8 && size <= 16) {
                std::memcpy(m_end, bytes, 8);
                std::memcpy(m_end + size - 8, bytes + size - 8, 8);
            } else {
                std::memcpy(m_end, bytes, size);
            }
            m_end += size;
        }
        void push_back(char c)
        {
            if (m_end == m_limit)
                grow(1);
            *m_end++ = c;
        }
        std::string_view text() const { return {m_start, static_cast<size_t>(m_end - m_start)}; }
        // The text written since begin(), which the pool now holds for the slice.
        JSONValue::SharedText claim()
        {
            ++m_claimed;
            return JSONValue::SharedText(m_start, static_cast<size_t>(m_end - m_start), m_block);
        }
        // Whether `text` lies in the text given to the reader.
        bool inInput(std::string_view text) const
        {
            if (!m_input)
                return false;
            const std::string& input = static_cast<JSONValue::InputBlock*>(m_input)->input;
            return text.data() >= input.data() && text.data() + text.size() <= input.data() + input.size();
        }
        JSONKey claimInput(std::string_view text)
        {
            ++m_inputClaimed;
            return JSONKey(text.data(), text.size(), m_input);
        }
        // A key's text written to the current block, which holds it for the key.
        JSONKey keep(std::string_view text)
        {
            begin();
            append(text.data(), text.size());
            ++m_claimed;
            return JSONKey(m_start, text.size(), m_block);
        }
        // A second key on text the current block holds.
        JSONKey claimAgain(const char* data, size_t size)
        {
            ++m_claimed;
            return JSONKey(data, size, m_block);
        }
        // How many blocks the pool has written to: the current one's number.
        size_t blocks() const { return m_blocks; }
        void discard()
        {
            m_written = std::max(m_written, m_end);
            m_end = m_start;
        }

    private:
        static constexpr size_t BlockSize = 64 * 1024 - 64;

        void grow(size_t more)
        {
            const size_t written = static_cast<size_t>(m_end - m_start);
            size_t capacity = std::max(BlockSize, 2 * (written + more));
            TextBlock* block = TextBlock::make(capacity, Unclaimed, true);
            if (written) {
                std::memcpy(block->bytes(), m_start, written);
                explicit_bzero(m_start, written);   // it may be a secret
            }
            leave();
            m_block = block;
            ++m_blocks;
            m_start = block->bytes();
            m_end = m_start + written;
            m_written = m_end;
            m_limit = m_start + capacity;
            // Counted once it is the pool's, which gives it back if the count refuses the read.
            m_reader.tookRoom(capacity);
        }

        void leave()
        {
            if (m_block) {
                m_block->written = static_cast<uint32_t>(std::max(m_written, m_end) - m_block->bytes());
                TextBlock::release(m_block, Unclaimed - m_claimed);
            }
            m_block = nullptr;
            m_claimed = 0;
        }

        static inline char s_none[1];   // before the first block: a place to copy nothing to
        JSONReader& m_reader;
        TextBlock* const m_input;
        size_t m_inputClaimed = 0;
        const char* m_view = nullptr;   // the string read, in the input
        size_t m_viewSize = 0;
        TextBlock* m_block = nullptr;
        char* m_start = s_none;
        char* m_end = s_none;
        char* m_limit = s_none;
        char* m_written = s_none;   // the furthest the block was written, past texts discarded
        size_t m_claimed = 0;
        size_t m_blocks = 0;
    };

public:
    using Value = JSONValue;
    template <class T> struct List {
        std::vector<T, JSONListAllocator<T>> items;
        int depth;
        const uint8_t* start;   // where its text begins
        uint32_t place;         // which hints it reads and leaves
    };
    using Array = List<JSONValue>;
    using Object = List<JSONObject::Member>;

    JSONReader(const JSONValue::MemberFilter* keep, JSONValue::TextBlock* input, size_t budget)
        : m_text(*this, input), m_budget(budget), m_keep(keep)
    {
    }
    JSONReader(const JSONReader&) = delete;
    JSONReader& operator=(const JSONReader&) = delete;
    ~JSONReader()
    {
        JSONListBlock::setOpenHere(m_outerOpen);
        if (m_lists)
            JSONListBlock::close(m_lists);
    }

    // Every slot the lexer hands back to be filled is a null this reader made (an item or a
    // member just added, the document's own), so a value is made in it without first letting
    // one go.
    template <class T, class... Args> [[gnu::always_inline]] static T& fill(Value& out, Args&&... args)
    {
        T& made = *std::construct_at(&out.payload<T>(), std::forward<Args>(args)...);
        out.m_store = JSONValue::storeOf<T>();
        return made;
    }

    TextPool& beginString(Value&)
    {
        m_text.begin();
        return m_text;
    }
    [[gnu::always_inline]] void shortString(Value& out, std::string_view text)
    {
        jsonlexer::assignShort(fill<std::string>(out), text.data(), text.size());
    }
    void endString(Value& out, TextPool& pool)
    {
        if (pool.viewing()) {
            fill<JSONValue::SharedText>(out, pool.claimView());
            return;
        }
        const std::string_view text = pool.text();
        if (text.size() <= ShortText) {
            fill<std::string>(out, text);
            pool.discard();
            return;
        }
        fill<JSONValue::SharedText>(out, pool.claim());
    }
    [[gnu::always_inline]] bool number(Value& out, const JSONNumberToken& token)
    {
        const size_t size = static_cast<size_t>(token.last - token.first);
        if (size > ShortText) [[unlikely]] {
            // Kept as a long string is, in the pool's blocks or the given text: a heap block
            // each, a text of such numbers grew and trimmed the heap all through its read.
            longNumber(out, token.first, size);
            return true;
        }
        std::string& text = fill<JSONValue::Number>(out).text;
        if (token.inputEnd - token.first >= 16)
            jsonlexer::assignShort(text, token.first, size);
        else
            text.assign(token.first, size);
        return true;
    }
    void longNumber(Value& out, const char* first, size_t size)
    {
        m_text.begin();
        m_text.whole(first, size);
        fill<JSONValue::SharedText>(out, m_text.viewing() ? m_text.claimView() : m_text.claim());
        out.m_store = JSONValue::Store::SharedNumber;
    }
    void boolean(Value& out, bool flag) { fill<bool>(out, flag); }
    void null(Value&) {}   // the slot is one already

    // An empty list takes no room: it grows, if ever, as a list made in code.
    void emptyArray(Value& out, int) { fill<JSONValue::Array>(out); }
    void emptyObject(Value& out, int) { fill<JSONObject>(out); }

    Array beginArray(int depth) { return begin<JSONValue>(depth); }
    Value& element(Array& array)
    {
        if (array.depth == 0)
            roomFor(array.items);
        m_key = nullptr;
        m_parent = array.place;
        return array.items.emplace_back();
    }
    // The list is handed over by a swap, its allocator with it: cheaper than a move, which makes
    // and drops a list of its own at each step.
    void endArray(Array& array, Value& out)
    {
        end(array);
        fill<JSONValue::Array>(out).swap(array.items);
    }

    Object beginObject(int depth) { return begin<JSONObject::Member>(depth); }
    void keyText(Object& object, std::string_view text)
    {
        JSONKey& key = object.items.emplace_back().key;
        if (text.size() <= JSONKey::InPlace) [[likely]]
            key.setInPlace(text.data(), text.size());
        else
            key = longKey(text);
    }
    Value& memberValue(Object& object)
    {
        JSONObject::Member& member = object.items.back();
        m_key = &member.key;
        return member.value;
    }
    void endMember(Object&) {}
    void endObject(Object& object, Value& out)
    {
        end(object);
        fill<JSONObject>(out).members.swap(object.items);
    }

    bool keepMember(int depth, std::string_view key) const { return depth != 0 || !m_keep || (*m_keep)(key); }

private:
    // A key too long to be held in place: a slice of the text given to parseTaking() where it
    // stands there, else of the text pool's block, where the same key read before in that block
    // (a table's longer column names repeat in every row) is shared rather than written again.
    JSONKey longKey(std::string_view text)
    {
        if (text.size() > UINT32_MAX) [[unlikely]]
            throw JSONValue::ParseError("JSON has a member name longer than 4 GiB.");
        if (m_text.inInput(text))
            return m_text.claimInput(text);
        uint64_t head, tail;
        std::memcpy(&head, text.data(), sizeof head);
        std::memcpy(&tail, text.data() + text.size() - sizeof tail, sizeof tail);
        const uint64_t hash = (head * 0x9E3779B97F4A7C15ull ^ tail ^ text.size()) * 0xC2B2AE3D27D4EB4Full;
        KnownKey& known = m_knownKeys[hash >> (64 - KnownKeysLog)];
        if (known.size == text.size() && known.block == m_text.blocks() && std::memcmp(known.data, text.data(), text.size()) == 0)
            return m_text.claimAgain(known.data, known.size);
        JSONKey key = m_text.keep(text);
        const std::string_view kept = key.view();
        known = {kept.data(), kept.size(), m_text.blocks()};
        return key;
    }
    struct KnownKey {
        const char* data = nullptr;
        size_t size = 0;
        size_t block = 0;   // which of the pool's blocks holds it: only its current one is sure to live
    };
    static constexpr unsigned KnownKeysLog = 6;
    KnownKey m_knownKeys[size_t(1) << KnownKeysLog] = {};

    // The room a reader takes before the pool's helpers start (a few blocks; the first region is
    // faulted in by the reader either way), and again before each new guess of what is left.
    static constexpr size_t LateHelpers = 512 * 1024;
    static constexpr size_t GuessAgain = platform::BlockPool::RegionSize;
    // A guess, so bounded: a long list past it grows as usual.
    static constexpr size_t MaxHint = 4096;
    // Below this a block is left for a new one: what is left would hold only a few lists.
    static constexpr size_t MinRoom = 1024;
    // The most of a block left unused when it is left for a new one.
    static constexpr size_t SmallShare = platform::BlockPool::BlockSize / 8;

    // Per place, the item counts of the last two lists of T's kind closed there. A list's place
    // is its depth and the key of the member it is the value of, or for an item of an array that
    // array's place: the lists of one depth in a record differ (a record's small "metadata"
    // object beside its wide "user" one), while the lists at one place are siblings, alike.
    // Places that share a slot only make its hints worse.
    struct Hint {
        uint32_t last = 0, before = 0;
    };
    static constexpr size_t Places = 256;
    uint32_t place(int depth) const
    {
        uint32_t hash = 2166136261u ^ static_cast<uint32_t>(depth);
        if (m_key) {
            for (const char c : m_key->view())
                hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
        } else {
            hash = (hash ^ m_parent) * 16777619u;
        }
        return (hash ^ hash >> 15) * 0x2C1B3C6Du >> 24;
    }
    template <class T> Hint* hints()
    {
        if constexpr (std::is_same_v<T, JSONValue>)
            return m_arrayHints;
        else
            return m_objectHints;
    }

    template <class T> List<T> begin(int depth)
    {
        const uint32_t at = place(depth);
        const Hint& known = hints<T>()[at];
        // An object as wide as the last two where they agree, else a quarter over the larger:
        // rows of a table vary in width, and one that grows past its room moves every member it has.
        const size_t hint = std::is_same_v<T, JSONValue> ? std::min(known.last, known.before)
            : known.last == known.before                   ? known.last
                                                           : std::min<size_t>(std::max(known.last, known.before) * size_t(5) / 4, MaxHint);
        List<T> list{std::vector<T, JSONListAllocator<T>>(JSONListAllocator<T>(lists(hint * sizeof(T), !std::is_same_v<T, JSONValue>))), depth,
                     m_lexer->position(), at};
        if (hint != 0)
            list.items.reserve(hint);
        return list;
    }

    // A full array whose next room would be past a run of blocks grows eightfold instead of
    // twofold: that room is a mapping of its own, which holds memory only where items are written,
    // so the larger steps cost nothing but spare copies of the items, and the new pages for them.
    // (The top-level array only, one a document: a text of many lists each just past the step
    // otherwise reserved 160 times its size. Nor objects: one that long is rare, and the check
    // costs each member of every one.)
    static void roomFor(JSONValue::Array& items)
    {
        if (items.size() == items.capacity() && JSONListBlock::isLarge(2 * items.capacity() * sizeof(JSONValue))) [[unlikely]]
            items.reserve(8 * items.capacity());
    }

    // The block a new list takes its room from: a fresh one once the current has too little
    // left for what the list is likely to need, and that little is a small share of a block. A
    // longer list that does not fit takes heap memory instead and leaves the rest of the block to
    // the lists after it: lists of half a block each would otherwise leave half of every block
    // unused, and a tree twice their size. But a second such object in a row takes a fresh
    // block: siblings of one size (rows of a table) would otherwise all pass the block by, each
    // taking heap memory, which the heap keeps once given back. An object's members cost less
    // than half the most a byte of text may take, so the rest of a block left unused fits its
    // budget; a list of small numbers would not.
    JSONListBlock* lists(size_t likely, bool object)
    {
        const size_t room = likely <= JSONListBlock::Largest ? likely : 0;
        const size_t left = m_lists ? m_lists->left() : 0;
        const bool fits = left >= room;
        const bool missedBefore = std::exchange(m_missed, object && !fits);
        if (!m_lists || left < MinRoom || (!fits && (left < SmallShare || missedBefore))) {
            m_missed = false;
            JSONListBlock::setOpenHere(nullptr);
            if (m_lists)
                JSONListBlock::close(m_lists);
            m_lists = nullptr;
            m_lists = JSONListBlock::make();
            JSONListBlock::setOpenHere(m_lists);
            tookRoom(platform::BlockPool::BlockSize);
        }
        return m_lists;
    }

    // Most lists end full, in their block: that case inline, the others called.
    template <class T> void end(List<T>& list)
    {
        Hint& known = hints<T>()[list.place];
        const size_t size = list.items.size();
        known = {static_cast<uint32_t>(std::min(size, MaxHint)), known.last};
        if (list.items.capacity() != size || !inBlock(list.items)) [[unlikely]]
            endOther(list);
    }
    // Whether a list's room is in one of the reader's blocks, which the tree counts whole.
    template <class Items> static bool inBlock(const Items& items)
    {
        const JSONListBlock* block = items.get_allocator().block();
        return block && block->holds(items.data());
    }
    template <class T> [[gnu::noinline]] void endOther(List<T>& list)
    {
        const size_t size = list.items.size();
        const size_t capacity = list.items.capacity();
        if (capacity == size) {   // and not in a block
            tookList(size * sizeof(T));
            return;
        }
        // A list in a mapping of its own holds memory only where items were written, and its
        // last huge page is given back past them. Any other is cut to size: one in its block
        // exactly, since the room it leaves is used again by the lists after it.
        const size_t room = capacity * sizeof(T);
        if (JSONListBlock::isLarge(room)) {
            JSONListBlock::trimLarge(list.items.data(), size * sizeof(T), room);
            tookList(size * sizeof(T));
            return;
        }
        // An object keeps spare room that costs no more than twice its text: cut to size, every
        // member of a wide one was moved once more at its end.
        const bool exactly = std::is_same_v<T, JSONValue> && room <= JSONListBlock::Largest;
        const size_t spare = (capacity - size) * sizeof(T);
        const bool cheap =
            !std::is_same_v<T, JSONValue> && spare <= 2 * static_cast<size_t>(m_lexer->position() - list.start);
        if (exactly || (!cheap && capacity - size > size / 8))
            list.items.shrink_to_fit();
        if (!inBlock(list.items))
            tookList(list.items.capacity() * sizeof(T));
    }

    // Heap memory the tree takes (a long key or number), with glibc's own word and rounding.
    void tookHeap(size_t bytes)
    {
        m_tree += (bytes + 8 + 15) & ~size_t(15);
        if (m_tree > m_budget) [[unlikely]]
            overBudget();
    }
    // A list outside the blocks: the memory its room takes where it is.
    void tookList(size_t bytes)
    {
        if (JSONListBlock::isRun(bytes))
            m_tree += JSONListBlock::runBytes(bytes);
        else if (JSONListBlock::isLarge(bytes))
            m_tree += (bytes + 4095) & ~size_t(4095);
        else
            tookHeap(bytes);
        if (m_tree > m_budget) [[unlikely]]
            overBudget();
    }
    [[noreturn]] void overBudget() const;

    // The pool's room taken so far. How much tree a byte of text makes differs tenfold between
    // documents (a list of small numbers, long strings, or strings that point into a given text),
    // so the pool's helpers are only started once the tree proves large, and told again as the
    // read goes what the rest will take by what the text read so far took: regions faulted in
    // ahead of a reader that never takes them only compete with it and stay resident.
    void tookRoom(size_t bytes)
    {
        m_room += bytes;
        m_tree += bytes;
        if (m_tree > m_budget) [[unlikely]]
            overBudget();
        if (m_room >= m_guessAt && m_large)
            guessRest();
    }
    void guessRest();

    TextPool m_text;
    size_t m_room = 0;       // the pool's blocks the reader took
    size_t m_tree = 0;       // the memory of the tree: those, and its longer lists and heap blocks
    const size_t m_budget;   // the most the tree may take
    size_t m_guessAt = LateHelpers;   // the room at which the rest is guessed again
    using Lexer = JSONLexer<DataRules, JSONReader>;
    // Set for a read large enough to have the pool's helpers: the input.
    const ByteView* m_large = nullptr;
    const Lexer* m_lexer = nullptr;   // the lexer on the input
    const uint8_t* m_begin = nullptr;
    std::optional<platform::BlockPool::Prefault> m_prefault;
    const JSONValue::MemberFilter* m_keep;   // which members of the top-level object are kept
    Hint m_arrayHints[Places] = {};
    Hint m_objectHints[Places] = {};
    // Where the value the lexer reads next stands: the key of its member, else (an item) its
    // array's place.
    const JSONKey* m_key = nullptr;
    uint32_t m_parent = 0;
    JSONListBlock* m_lists = nullptr;         // where new lists take their room
    bool m_missed = false;                    // the last object did not fit it
    JSONListBlock* const m_outerOpen = JSONListBlock::openHere();   // of a read this one runs inside
};

namespace {

// Below this a document's tree fits in the few regions a first read maps as it goes.
constexpr size_t LargeDocument = 1024 * 1024;
// The most tree a byte of the text read so far is taken to promise for the rest (a list of
// small numbers makes about 9): a bound on a guess made early, from a start unlike the rest.
constexpr size_t TreePerByte = 16;

} // namespace

void JSONReader::guessRest()
{
    const size_t read = std::max<size_t>(1, static_cast<size_t>(m_lexer->position() - m_begin));
    const size_t left = m_large->size() - std::min(read, m_large->size());
    const double perByte = std::min(static_cast<double>(TreePerByte), static_cast<double>(m_room) / static_cast<double>(read));
    // A quarter over, so that the helpers stay ahead to the end; guessed again as the read goes,
    // so the margin left unused at the end is a quarter of the last guess, not of the first.
    const auto rest = static_cast<size_t>(1.25 * perByte * static_cast<double>(left));
    if (m_prefault)
        m_prefault->expect(rest);
    else
        m_prefault.emplace(rest);
    m_guessAt = m_room + GuessAgain;
}

void JSONReader::overBudget() const
{
    std::string text = "JSON would take too much memory for its size at byte ";
    char digits[24];
    text.append(digits, std::to_chars(digits, digits + sizeof digits, m_lexer->position() - m_begin).ptr);
    text += '.';
    throw JSONValue::ParseError(text);
}

JSONValue JSONReader::read(ByteView bytes, const JSONValue::MemberFilter* keep, JSONValue::TextBlock* input,
                           size_t budget)
{
    if (budget == 0)
        budget = JSONValue::TreeBytesPerTextByte * bytes.size() + JSONValue::TreeBytesAllowance;
    JSONReader builder(keep, input, budget);
    Lexer lexer(bytes.data(), bytes.data() + bytes.size(), builder);
    builder.m_lexer = &lexer;
    builder.m_begin = bytes.data();
    // A large document: have the pool fault its regions in ahead of the reader once the tree
    // proves large.
    if (bytes.size() >= LargeDocument && !keep)
        builder.m_large = &bytes;
    JSONValue result;
    if (lexer.document(result))
        return result;
    const JSONFault& fault = lexer.fault();
    std::string text(fault.message);
    if (fault.offset >= 0) {
        text += " at byte ";
        char digits[24];
        text.append(digits, std::to_chars(digits, digits + sizeof digits, fault.offset).ptr);
    }
    text += '.';
    throw JSONValue::ParseError(text);
}

JSONValue JSONValue::parse(std::string_view text)
{
    return parse(asBytes(text));
}

JSONValue JSONValue::parse(ByteView bytes)
{
    return JSONReader::read(bytes, nullptr);
}

JSONValue JSONValue::parse(ByteView bytes, const MemberFilter& keep)
{
    return JSONReader::read(bytes, &keep);
}

JSONValue JSONValue::parseWithin(ByteView bytes, size_t treeBytes)
{
    return JSONReader::read(bytes, nullptr, nullptr, std::max<size_t>(treeBytes, 1));
}

JSONValue JSONValue::parseTaking(std::string&& text)
{
    if (text.size() <= JSONReader::ShortText) {
        // In the string's own buffer, which a move would copy and leave behind; too short to
        // hold a string worth pointing at anyway.
        struct Wipe {
            std::string& text;
            ~Wipe()
            {
                explicit_bzero(text.data(), text.size());
                text.clear();
            }
        } wipe{text};
        return parse(text);
    }
    TextBlock* input = TextBlock::holding(std::move(text), JSONReader::Unclaimed);
    const std::string& held = static_cast<InputBlock*>(input)->input;
    return JSONReader::read(asBytes(held), nullptr, input);
}

} // namespace ostrel::data

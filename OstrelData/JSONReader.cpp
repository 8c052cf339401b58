// The data model's JSON reader on the shared lexer, with this type's rules: a byte-order
// mark is skipped, nesting deeper than 64 levels is refused, ill-formed UTF-8 is refused,
// numbers stay the text they were read as, a repeated key is kept as read, and every fault
// throws ParseError naming the byte offset at which it was found.

#include "OstrelData/JSONValue.h"

#include "OstrelData/JSONDocument.h"
#include "OstrelData/JSONLexer.h"
#include "OstrelPlatform/BlockPool.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <cstdlib>
#include <sys/mman.h>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrel::data {

namespace {

struct DataRules {
    static constexpr bool SkipByteOrderMark = true;
    static constexpr int MaxDepth = 64;
    static constexpr bool RepairUtf8 = false;
    static constexpr bool LeadingZeros = false;
};

} // namespace

// Builds JSONValues for the lexer. Each list's items are gathered on a stack as they are read
// and moved into room of exactly their size when the list ends, cut from a few blocks shared by
// the document's lists: nothing grows, is cut to size or is guessed at, so a tree holds its items
// and little more, and a text whose tree would take more than JSONValue::TreeBytesPerTextByte
// times its size (and a little) is refused: the tree's memory is counted as it is taken.
// A stack a read left on this thread, for the next.
struct ReaderStack {
    char* room = nullptr;
    size_t bytes = 0;
    ~ReaderStack() { std::free(room); }
};

class JSONReader {
public:
    // A text this short cannot hold a string worth pointing at.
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
    // short enough to be held in place is copied out and its room used again; a longer one keeps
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
        ~TextPool() { finish(); }
        // Every block left, its texts' counts handed to the document.
        void finish()
        {
            leave();
            if (m_input) {
                TextBlock* input = std::exchange(m_input, nullptr);
                TextBlock::release(input, Unclaimed - m_inputClaimed);
                if (m_inputClaimed)
                    m_reader.m_document.texts.push_back({input, m_inputClaimed});
            }
        }

        void begin()
        {
            m_start = m_end;
            m_view = nullptr;
        }
        // A string's text where it stands in the input; only a long one is worth pointing at.
        void whole(const char* bytes, size_t size)
        {
            if (!m_input || size <= JSONValue::InPlaceString) {
                append(bytes, size);
                return;
            }
            m_view = bytes;
            m_viewSize = size;
        }
        bool viewing() const { return m_view != nullptr; }
        void claimView(JSONValue& out, JSONValue::Store store)
        {
            ++m_inputClaimed;
            out.setSlice(std::exchange(m_view, nullptr), m_viewSize, m_input, store);
        }
        [[gnu::always_inline]] void append(const char* bytes, size_t size)
        {
            if (size > static_cast<size_t>(m_limit - m_end))
                grow(size);
            // Most runs between escapes are a few bytes: two overlapping fixed-size copies
            // instead of a call.
            if (size < 4) {
                // Between escapes in a row (a surrogate pair, "\\dir"): none to three bytes.
                if (size) {
                    m_end[0] = bytes[0];
                    m_end[size / 2] = bytes[size / 2];
                    m_end[size - 1] = bytes[size - 1];
                }
            } else if (size <= 8) {
                std::memcpy(m_end, bytes, 4);
                std::memcpy(m_end + size - 4, bytes + size - 4, 4);
            } else if (size <= 16) {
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
        // A run of at most 16 bytes with 16 readable from its start (a run between escapes):
        // all 16 are copied and `size` kept, in one copy whatever its length.
        [[gnu::always_inline]] void appendPadded(const char* bytes, size_t size)
        {
            if (m_limit - m_end < 16) [[unlikely]]
                grow(16);
            std::memcpy(m_end, bytes, 16);
            m_end += size;
        }
        // A decoded \u escape (one to four bytes): four are written and `size` kept, the rest
        // written over by what follows.
        void appendEncoded(const char (&bytes)[4], size_t size)
        {
            if (m_limit - m_end < 4)
                grow(4);
            std::memcpy(m_end, bytes, 4);
            m_end += size;
        }
        std::string_view text() const { return {m_start, static_cast<size_t>(m_end - m_start)}; }
        // The text written since begin(), which the pool now holds for the slice.
        void claim(JSONValue& out, JSONValue::Store store)
        {
            ++m_claimed;
            out.setSlice(m_start, static_cast<size_t>(m_end - m_start), m_block, store);
        }
        // Whether `text` lies in the text given to the reader.
        bool inInput(std::string_view text) const
        {
            if (!m_input)
                return false;
            const std::string& input = static_cast<JSONValue::InputBlock*>(m_input)->input;
            return text.data() >= input.data() && text.data() + text.size() <= input.data() + input.size();
        }
        // A key of the document as read, whose count the document holds.
        static JSONKey frozen(JSONKey key)
        {
            key.m_bytes[JSONKey::Tag] = static_cast<char>(JSONKey::FrozenLong);
            return key;
        }
        JSONKey claimInput(std::string_view text)
        {
            ++m_inputClaimed;
            return frozen(JSONKey(text.data(), text.size(), m_input));
        }
        // A key's text written to the current block, which holds it for the key.
        JSONKey keep(std::string_view text)
        {
            begin();
            append(text.data(), text.size());
            ++m_claimed;
            return frozen(JSONKey(m_start, text.size(), m_block));
        }
        // A second key on text the current block holds.
        JSONKey claimAgain(const char* data, size_t size)
        {
            ++m_claimed;
            return frozen(JSONKey(data, size, m_block));
        }
        // How many blocks the pool has written to: the current one's number.
        size_t blocks() const { return m_blocks; }
        void discard()
        {
            m_written = writtenTo();
            m_end = m_start;
        }

    private:
        static constexpr size_t BlockSize = 64 * 1024 - 64;
        // The furthest the block may have been written: appendPadded() and appendEncoded() write
        // up to 16 bytes past the text's end, and those bytes are the text's own, wiped with it.
        static constexpr size_t PastTheEnd = 16;
        char* writtenTo() const
        {
            return std::max(m_written, static_cast<size_t>(m_limit - m_end) > PastTheEnd ? m_end + PastTheEnd : m_limit);
        }

        [[gnu::noinline]] void grow(size_t more)
        {
            const size_t written = static_cast<size_t>(m_end - m_start);
            size_t capacity = std::max(BlockSize, 2 * (written + more));
            auto& texts = m_reader.m_document.texts;
            texts.reserve(texts.size() + 2);   // this block's entry, and the given text's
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
                m_block->written = static_cast<size_t>(writtenTo() - m_block->bytes());
                // Recorded first: a block of no text goes with the release.
                if (m_claimed)
                    m_reader.m_document.texts.push_back({m_block, m_claimed});
                TextBlock::release(m_block, Unclaimed - m_claimed);
            }
            m_block = nullptr;
            m_claimed = 0;
        }

        static inline char s_none[1];   // before the first block: a place to copy nothing to
        JSONReader& m_reader;
        TextBlock* m_input;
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
    using Member = JSONObject::Member;
    // An open list: where its items begin on the reader's stack.
    struct List {
        size_t base;
        int depth;
        // Its last item read is still in its slot, pushed only once another follows: most lists
        // of a document of nested lists hold one item, which then goes from its slot straight
        // into the list's room.
        bool held = false;
    };
    using Array = List;
    using Object = List;

    JSONReader(const JSONValue::MemberFilter* keep, JSONValue::TextBlock* input, size_t budget)
        : m_text(*this, input), m_budget(budget), m_keep(keep)
    {
        if (t_spare.room) {
            m_stack = std::exchange(t_spare.room, nullptr);
            m_stackRoom = std::exchange(t_spare.bytes, 0);
        }
        // The document's entries are made room for before what they hold is taken, so that
        // handing it over cannot fail.
        if (input)
            m_document.texts.reserve(1);
    }
    JSONReader(const JSONReader&) = delete;
    JSONReader& operator=(const JSONReader&) = delete;
    ~JSONReader()
    {
        // Items of lists a fault left open are values with nothing else owning them.
        for (int depth = m_open - 1; depth >= 0; --depth) {
            const size_t end = depth + 1 < m_open ? m_bases[depth + 1] : m_used;
            if (m_objects[depth])
                destroyItems<Member>(m_stack, m_bases[depth], end);
            else
                destroyItems<JSONValue>(m_stack, m_bases[depth], end);
        }
        for (int depth = 0; m_spilled && depth < 64; ++depth) {
            if (!(m_spilled >> depth & 1))
                continue;
            Spill& spill = m_spills[depth];
            if (m_objects[depth])
                destroyItems<Member>(spill.room, 0, spill.used);
            else
                destroyItems<JSONValue>(spill.room, 0, spill.used);
            explicit_bzero(spill.room, spill.used);
            platform::BlockPool::giveLarge(spill.room, spill.reserved);
        }
        // A value a refusal left in its slot (a finished list whose push was refused) goes before
        // the room its lists lie in, which is the document's.
        for (int depth = 0; depth < m_slotsMade; ++depth)
            std::destroy_at(&slot(depth));
        // A read that did not end in a document: its values, frozen, hold nothing, and the rest of
        // what it took goes with its document.
        m_text.finish();
        closeBlock();
        m_document.release();
        // Strings held in place were copied through the slots and the stack: they may be secrets.
        explicit_bzero(m_slotBytes, static_cast<size_t>(m_slotsMade) * sizeof(Member));
        if (const size_t written = std::max(m_stackHigh, m_used))
            explicit_bzero(m_stack, written);
        if (m_stack && m_stackRoom <= KeptStack && !t_spare.room) {
            t_spare.room = m_stack;
            t_spare.bytes = m_stackRoom;
        } else {
            giveStack(m_stack, m_stackRoom);
        }
    }

    TextPool& beginString(Value&)
    {
        m_text.begin();
        return m_text;
    }
    // A plain string the lexer found to be at most 15 bytes, with 16 readable from its start.
    [[gnu::always_inline]] void shortString(Value& out, std::string_view text)
    {
        inPlace16(out, text.data(), text.size(), JSONValue::Store::String);
    }
    void endString(Value& out, TextPool& pool)
    {
        if (pool.viewing()) {
            pool.claimView(out, JSONValue::Store::FrozenShared);
            return;
        }
        const std::string_view text = pool.text();
        if (text.size() <= JSONValue::InPlaceString) {
            out.setInPlace(text.data(), text.size(), JSONValue::Store::String);
            pool.discard();
            return;
        }
        pool.claim(out, JSONValue::Store::FrozenShared);
    }
    [[gnu::always_inline]] bool number(Value& out, const JSONNumberToken& token)
    {
        const size_t size = static_cast<size_t>(token.last - token.first);
        if (size <= 15 && token.inputEnd - token.first >= 16) [[likely]]
            inPlace16(out, token.first, size, JSONValue::Store::Number);
        else if (size <= JSONValue::InPlace)
            out.setInPlace(token.first, size, JSONValue::Store::Number);
        else
            longNumber(out, token.first, size);
        return true;
    }
    // Kept as a long string is, in the pool's blocks or the given text.
    void longNumber(Value& out, const char* first, size_t size)
    {
        m_text.begin();
        m_text.whole(first, size);
        if (m_text.viewing())
            m_text.claimView(out, JSONValue::Store::FrozenSharedNumber);
        else
            m_text.claim(out, JSONValue::Store::FrozenSharedNumber);
    }
    void boolean(Value& out, bool flag) { wholeWords(out, flag, 0, JSONValue::Store::Bool); }
    void null(Value&) {}   // the slot is one already

    // An empty list takes no room: it grows, if ever, as a list made in code.
    void emptyArray(Value& out, int) { makeList<JSONValue>(out, nullptr, 0, 0, JSONValue::Store::Array); }
    void emptyObject(Value& out, int) { makeList<Member>(out, nullptr, 0, 0, JSONValue::Store::Object); }

    // Every list's items are gathered on the reader's stack as they are read and moved, once
    // the list has ended, into room of exactly their size: no list grows, is cut to size or is
    // guessed at. A value is read into its depth's slot (which no nested list moves), then
    // pushed onto the stack by its bytes.
    List beginArray(int depth) { return open(depth, false); }
    Value& element(Array& array)
    {
        JSONValue& item = slot(array.depth + 1).value;
        if (array.held) {
            push<JSONValue>(array.depth, item);
            array.held = false;
        }
        return item;
    }
    void endElement(Array& array) { array.held = true; }
    void endArray(Array& array, Value& out)
    {
        size_t count;
        JSONValue* room = close<JSONValue>(array, count);
        makeList(out, room, count, m_origin, JSONValue::Store::Array);
        popTo(array);
    }

    List beginObject(int depth) { return open(depth, true); }
    void keyText(Object& object, std::string_view text)
    {
        pushHeld(object);
        JSONKey& key = slot(object.depth + 1).key;
        if (text.size() <= JSONKey::InPlace) [[likely]]
            key.setInPlace(text.data(), text.size());
        else
            key = longKey(text);
    }
    [[gnu::always_inline]] void shortKeyText(Object& object, std::string_view text)
    {
        pushHeld(object);
        JSONKey& key = slot(object.depth + 1).key;
#if defined(__SSE2__)
        const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m128i inside = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(text.size())), index);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(key.m_bytes),
                         _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data())), inside));
        static_assert(JSONKey::Tag == 23 && std::endian::native == std::endian::little);
        const uint64_t rest = uint64_t(text.size()) << 56;   // no bytes of an earlier key kept
        std::memcpy(key.m_bytes + 16, &rest, sizeof rest);
#else
        key.setInPlace(text.data(), text.size());
#endif
    }
    Value& memberValue(Object& object) { return slot(object.depth + 1).value; }
    // A member left out by the filter leaves the one before it held.
    void endMember(Object& object) { object.held = true; }
    [[gnu::always_inline]] void pushHeld(Object& object)
    {
        if (object.held) {
            push<Member>(object.depth, slot(object.depth + 1));
            object.held = false;
        }
    }
    void endObject(Object& object, Value& out)
    {
        size_t count;
        Member* room = close<Member>(object, count);
        makeList(out, room, count, m_origin, JSONValue::Store::Object);
        popTo(object);
    }

    bool keepMember(int depth, std::string_view key) const { return depth != 0 || !m_keep || (*m_keep)(key); }

    // The document read whole: what its tree holds is handed to its root list, which lets it all
    // go at once. A document that is not a list (or an empty one) holds nothing of the kind: its
    // value is thawed, holding its own count.
    void seal(JSONValue& result)
    {
        m_text.finish();
        closeBlock();
        uint32_t* room = nullptr;
        if (result.m_store == JSONValue::Store::Array && !result.array().empty())
            room = &result.array().m_room;
        else if (result.m_store == JSONValue::Store::Object && !result.object().members.empty())
            room = &result.object().members.m_room;
        if (room) {
            auto* held = new JSONDocument(std::move(m_document));
            const auto at = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(held));
            if (at >> 48 == 0) [[likely]] {
                held->rootOrigin = *room & ~JSONList<JSONValue>::CapacityMask;
                *room = (*room & JSONList<JSONValue>::CapacityMask) | JSONList<JSONValue>::Root;
                std::memcpy(result.m_bytes + JSONValue::DocumentAt, &at, 6);
                m_document = JSONDocument();
                return;
            }
            m_document = std::move(*held);
            delete held;
        }
        JSONValue::thawTree(result);
        m_document = JSONDocument();   // its counts are now the values'
    }

private:
    // The deepest list's items are read into slot MaxDepth + 1.
    static constexpr int Slots = DataRules::MaxDepth + 2;
    // A stack up to this size is kept for the thread's next read; a larger one is a mapping.
    static constexpr size_t KeptStack = 64 * 1024;
    static void* takeStack(size_t bytes)
    {
        void* room = bytes <= KeptStack ? std::malloc(bytes)
                                        : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (!room || room == MAP_FAILED)
            throw std::bad_alloc();
        return room;
    }
    static void giveStack(void* room, size_t bytes) noexcept
    {
        if (bytes <= KeptStack)
            std::free(room);
        else
            munmap(room, bytes);
    }

    // A value read into a slot is copied from it at once, as a word of 16 bytes and one of 8 (as
    // is an item from the stack): it is written in the same two words, since a load over several
    // smaller stores waits until they have all reached the cache, a stall at every level of a
    // document of nested lists. Bytes 16 to 22 are left zero: a list's document is its root's.
    [[gnu::always_inline]] static void wholeWords(Value& out, uint64_t low, uint64_t high, JSONValue::Store store)
    {
#if defined(__SSE2__)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.m_bytes),
                         _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low)));
#else
        std::memcpy(out.m_bytes, &low, sizeof low);
        std::memcpy(out.m_bytes + 8, &high, sizeof high);
#endif
        static_assert(sizeof(JSONValue) == 24 && std::endian::native == std::endian::little);
        const uint64_t rest = uint64_t(store) << 56;
        std::memcpy(reinterpret_cast<unsigned char*>(&out) + 16, &rest, sizeof rest);
    }
    // A reader's list of `count` items in `room` (see JSONList's constructor for its room), made
    // in place as two whole words.
    template <class T>
    [[gnu::always_inline]] static void makeList(Value& out, T* room, size_t count, uint32_t origin, JSONValue::Store store)
    {
        using List = JSONList<T>;
        static_assert(offsetof(List, m_data) == 0 && offsetof(List, m_size) == 8 && offsetof(List, m_room) == 12
                      && sizeof(List) == 16 && offsetof(JSONObject, members) == 0);
        // Made first as the list it is, so that the words below only say it again; the compiler
        // keeps those alone.
        new (out.m_bytes) List(room, count, origin);
        const auto size = static_cast<uint32_t>(count);
        wholeWords(out, reinterpret_cast<uintptr_t>(room), uint64_t(size) | uint64_t(size | origin) << 32, store);
    }

    // Up to 15 bytes with 16 readable, in place: one 16-byte copy of the bytes, those past the
    // text cleared (they are the input's next bytes).
    [[gnu::always_inline]] static void inPlace16(Value& out, const char* text, size_t size, JSONValue::Store store)
    {
#if defined(__SSE2__)
        const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m128i inside = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(size)), index);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.m_bytes),
                         _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text)), inside));
        // No bytes of the value read here before are kept past the text: the last eight bytes
        // (the count at SizeAt and the store after it) are written as one.
        static_assert(JSONValue::SizeAt == 22 && sizeof(JSONValue) == 24 && std::endian::native == std::endian::little);
        const uint64_t rest = uint64_t(size) << 48 | uint64_t(store) << 56;
        std::memcpy(reinterpret_cast<unsigned char*>(&out) + 16, &rest, sizeof rest);
#else
        out.setInPlace(text, size, store);
#endif
    }

    List open(int depth, bool object)
    {
        // The slots are made as deep as the document goes: most go a few levels, and making,
        // wiping and ending all 66 of them was a tenth of a small document's read.
        if (depth + 2 > m_slotsMade) [[unlikely]]
            makeSlots(depth + 2);
        m_bases[depth] = m_used;
        m_objects[depth] = object;
        m_open = depth + 1;
        return {m_used, depth};
    }
    void popTo(const List& list) noexcept
    {
        m_used = list.base;
        m_open = list.depth;
    }

    // The slot's value (or member) moved onto the stack (or its list's own room) by its bytes;
    // the slot is left empty.
    template <class T> [[gnu::always_inline]] void push(int depth, T& slot)
    {
        if (m_spilled && m_spilled >> depth & 1) [[unlikely]] {
            spillPush(depth, &slot, sizeof(T));
        } else {
            if (m_stackRoom - m_used < sizeof(T)) [[unlikely]]
                if (growStack(depth)) {
                    spillPush(depth, &slot, sizeof(T));
                    goto pushed;
                }
            // A member as its key and its value, each as it was written (see wholeWords).
            if constexpr (std::is_same_v<T, Member>) {
                std::memcpy(m_stack + m_used, static_cast<const void*>(&slot.key), sizeof(JSONKey));
                std::memcpy(m_stack + m_used + sizeof(JSONKey), static_cast<const void*>(&slot.value), sizeof(JSONValue));
            } else {
                std::memcpy(m_stack + m_used, static_cast<const void*>(&slot), sizeof(T));
            }
            m_used += sizeof(T);
        }
    pushed:
        if constexpr (std::is_same_v<T, Member>)
            leaveEmpty<Member>(slot);
        else
            leaveEmptyValue(slot);
    }
    // A slot whose item has moved, left empty in whole words: a null read next into it is copied
    // without a write of its own.
    [[gnu::always_inline]] static void leaveEmptyValue(JSONValue& value) noexcept
    {
        constexpr uint64_t null = uint64_t(JSONValue::Store::Null) << 56;
        std::memcpy(reinterpret_cast<unsigned char*>(&value) + 16, &null, sizeof null);
    }
    template <class T> [[gnu::always_inline]] static void leaveEmpty(Member& slot) noexcept
    {
        if constexpr (std::is_same_v<T, Member>) {
            static_assert(sizeof(JSONKey) == 24 && JSONKey::Tag == 23 && offsetof(Member, value) == 24);
            constexpr uint64_t nothing = 0;
            std::memcpy(slot.key.m_bytes + 16, &nothing, sizeof nothing);
        }
        leaveEmptyValue(slot.value);
    }
    // Makes room for one more item of the list at `depth`, the innermost open one. A list whose
    // items pass SpillAt goes on in a mapping of its own as large as the rest of the text could
    // make it (whose pages hold memory only once written): gathered on the stack and copied at its
    // end, the longest list of a document took twice its memory at once. True when it did.
    [[gnu::noinline]] bool growStack(int depth)
    {
        if (m_used - m_bases[depth] >= SpillAt && depth < 64 && spill(depth))
            return true;
        const size_t room = std::max<size_t>(16 * 1024, 2 * m_stackRoom);
        // The items of the lists still open are held to the budget with the tree so far: a long
        // list, or one a cut leaves open, would otherwise gather them unbounded by it. Not added
        // to the tree's count, since they move into it when their list ends.
        if (m_tree + room > m_budget) [[unlikely]]
            overBudget();
        char* grown;
        if (m_stackRoom > KeptStack) {
            // A mapping of its own, moved rather than copied as it grows.
            void* moved = mremap(m_stack, m_stackRoom, room, MREMAP_MAYMOVE);
            if (moved == MAP_FAILED)
                throw std::bad_alloc();
            grown = static_cast<char*>(moved);
        } else {
            // Past KeptStack, a mapping of its own, which goes back to the system when let go: in
            // the heap, its memory stayed resident after a large read.
            grown = static_cast<char*>(takeStack(room));
            if (m_used)
                std::memcpy(grown, m_stack, m_used);
            if (const size_t written = std::max(m_stackHigh, m_used))
                explicit_bzero(m_stack, written);
            giveStack(m_stack, m_stackRoom);
        }
        m_stack = grown;
        m_stackRoom = room;
        m_stackHigh = m_used;
        return false;
    }
    static constexpr size_t SpillAt = 2 * JSONListBlock::LargestRun;
    struct Spill {
        char* room = nullptr;
        size_t used = 0;
        size_t reserved = 0;
        size_t counted = 0;   // of `used`, what the tree's count holds
    };
    // False when the system has no room to reserve: the list goes on on the stack.
    bool spill(int depth)
    {
        if (!m_spills)
            m_spills = std::make_unique<Spill[]>(64);
        Spill& spill = m_spills[depth];
        const size_t bytes = m_used - m_bases[depth];
        // A list spills as its held item is pushed, once the next has begun (past its comma, or
        // past its key, its value as short as one byte): room for those two, and for one more
        // item for each two bytes of the rest of the text (a value and its comma), or five for
        // a member ("":0,).
        const size_t item = m_objects[depth] ? sizeof(Member) : sizeof(JSONValue);
        const size_t rest = static_cast<size_t>(m_textEnd - m_lexer->position());
        const size_t reserved = bytes + (rest / (m_objects[depth] ? 5 : 2) + 2) * item;
        try {
            spill.room = static_cast<char*>(platform::BlockPool::takeLarge(reserved, true));
        } catch (const std::bad_alloc&) {
            return false;
        }
        spill.reserved = reserved;
        std::memcpy(spill.room, m_stack + m_bases[depth], bytes);
        m_stackHigh = std::max(m_stackHigh, m_used);
        m_used = m_bases[depth];
        spill.used = spill.counted = bytes;
        m_spilled |= uint64_t(1) << depth;
        m_tree += bytes;
        if (m_tree > m_budget) [[unlikely]]
            overBudget();
        return true;
    }
    [[gnu::noinline]] void spillPush(int depth, const void* item, size_t size)
    {
        Spill& spill = m_spills[depth];
        if (spill.reserved - spill.used < size) [[unlikely]]
            throw JSONValue::ParseError("JSON has a list longer than its text can hold.");
        // Counted as its pages are written, so that the budget refuses the read as it grows; before
        // the item is copied, so that one refused is held by its slot alone.
        if (spill.used + size - spill.counted >= platform::BlockPool::RegionSize) {
            m_tree += spill.used + size - spill.counted;
            spill.counted = spill.used + size;
            if (m_tree > m_budget) [[unlikely]]
                overBudget();
        }
        std::memcpy(spill.room + spill.used, item, size);
        spill.used += size;
    }
    template <class T> static void destroyItems(char* items, size_t from, size_t to) noexcept
    {
        for (size_t at = from; at + sizeof(T) <= to; at += sizeof(T))
            std::destroy_at(std::launder(reinterpret_cast<T*>(items + at)));
    }

    // The list's items moved from the stack into room of their own, whose origin is left in
    // m_origin, and their count; the stack still holds their bytes, which the caller pops.
    template <class T> T* close(List& list, size_t& count)
    {
        Member& last = slot(list.depth + 1);
        if (m_spilled && m_spilled >> list.depth & 1) [[unlikely]] {
            if (list.held) {
                if constexpr (std::is_same_v<T, Member>)
                    push<Member>(list.depth, last);
                else
                    push<JSONValue>(list.depth, last.value);
                list.held = false;
            }
            return closeSpilled<T>(list, count);
        }
        const size_t stacked = m_used - list.base;
        const size_t bytes = stacked + (list.held ? sizeof(T) : 0);
        count = bytes / sizeof(T);
        if (bytes == 0) [[unlikely]] {   // an object whose members the filter all dropped
            m_origin = 0;
            return nullptr;
        }
        m_stackHigh = std::max(m_stackHigh, m_used);
        if (bytes / sizeof(T) > JSONList<T>::max_size()) [[unlikely]]
            throw JSONValue::ParseError("JSON has a list too long to hold.");
        void* room = take(bytes);
        char* to = static_cast<char*>(room);
        // Most lists hold a member or two (a chain of nested lists, one each): copied inline,
        // where a copy of a size not known here is a call.
        if (stacked <= 2 * sizeof(Member)) [[likely]] {
            const char* from = m_stack + list.base;
            for (size_t at = 0; at < stacked; at += sizeof(JSONValue))
                std::memcpy(to + at, from + at, sizeof(JSONValue));
        } else {
            std::memcpy(to, m_stack + list.base, stacked);
        }
        if (list.held) {
            // Copied as it was written (see wholeWords), and its slot left empty.
            if constexpr (std::is_same_v<T, Member>)
                std::memcpy(to + stacked, static_cast<const void*>(&last.key), sizeof(JSONKey));
            std::memcpy(to + bytes - sizeof(JSONValue), static_cast<const void*>(&last.value), sizeof(JSONValue));
            leaveEmpty<T>(last);
            list.held = false;
        }
        if (JSONListBlock::isLarge(bytes)) [[unlikely]]
            JSONListBlock::trimLarge(room, bytes, bytes);
        return static_cast<T*>(room);
    }
    // A spilled list's room is its own, cut to what its items came to.
    template <class T> [[gnu::noinline]] T* closeSpilled(const List& list, size_t& count)
    {
        Spill& spill = m_spills[list.depth];
        count = spill.used / sizeof(T);
        if (count > JSONList<T>::max_size()) [[unlikely]]
            throw JSONValue::ParseError("JSON has a list too long to hold.");
        tookList(spill.used);
        m_tree -= spill.counted;
        platform::BlockPool::shrinkLarge(spill.room, spill.reserved, spill.used);
        JSONListBlock::trimLarge(spill.room, spill.used, spill.used);
        m_document.rooms.reserve(m_document.rooms.size() + 1);
        m_spilled &= ~(uint64_t(1) << list.depth);
        m_origin = ListReader | ListFrozen;
        m_document.rooms.push_back({spill.room, spill.used});
        return reinterpret_cast<T*>(std::exchange(spill, Spill()).room);
    }

    // Room for a list of `bytes`: in the current block when it fits. A list that does not fit
    // takes a fresh block once the current one has little left, or a second such list in a row
    // does (siblings of one size would otherwise all pass the block by); else it takes heap
    // memory and leaves the rest of the block to the lists after it. A longer list takes a run
    // of blocks or a mapping of its own, or heap memory for a size between.
    // The common case, a list that fits in the current block, is inlined into every list's end.
    [[gnu::always_inline]] void* take(size_t bytes)
    {
        if (bytes <= JSONListBlock::Largest && m_lists) [[likely]]
            if (void* room = m_lists->take(bytes)) [[likely]] {
                m_missed = false;
                m_origin = ListReader | ListFrozen;
                return room;
            }
        return takeElsewhere(bytes);
    }
    [[gnu::noinline]] void* takeElsewhere(size_t bytes)
    {
        if (bytes <= JSONListBlock::Largest) [[likely]] {
            if (!m_lists || m_lists->left() < SmallShare || m_missed) {
                newBlock();
                m_missed = false;
                m_origin = ListReader | ListFrozen;
                return m_lists->take(bytes);
            }
            m_missed = true;
        }
        tookList(bytes);
        m_document.rooms.reserve(m_document.rooms.size() + 1);   // so that the room, once taken, is held
        void* room;
        if (JSONListBlock::isRun(bytes)) {
            room = JSONListBlock::takeRun(bytes);
            m_origin = ListReader | ListFrozen;
        } else if (JSONListBlock::isLarge(bytes)) {
            room = JSONListBlock::takeLarge(bytes);
            m_origin = ListReader | ListFrozen;
        } else {
            room = ::operator new(bytes);
            m_origin = ListReaderHeap | ListFrozen;
        }
        m_document.rooms.push_back({room, bytes});
        return room;
    }
    // The current block closed, its lists' counts the document's.
    void closeBlock()
    {
        if (!m_lists)
            return;
        JSONListBlock* block = std::exchange(m_lists, nullptr);
        if (const size_t lists = block->taken())
            m_document.lists.push_back({block, lists});
        JSONListBlock::close(block);
    }
    void newBlock()
    {
        closeBlock();
        // Counted first: the block is then the reader's, which closes it if the count refuses.
        m_document.lists.reserve(m_document.lists.size() + 1);
        m_lists = JSONListBlock::make();
        tookRoom(platform::BlockPool::BlockSize);
    }
    static constexpr uint32_t ListReader = JSONList<JSONValue>::Reader;
    static constexpr uint32_t ListReaderHeap = JSONList<JSONValue>::ReaderHeap;
    static constexpr uint32_t ListFrozen = JSONList<JSONValue>::Frozen;
    // The most of a block left unused when it is left for a new one.
    static constexpr size_t SmallShare = platform::BlockPool::BlockSize / 8;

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
    const uint8_t* m_textEnd = nullptr;
    std::optional<platform::BlockPool::Prefault> m_prefault;
    const JSONValue::MemberFilter* m_keep;   // which members of the top-level object are kept

    // The items of the open lists, in order, each list's from its base; its bytes up to
    // m_stackHigh were written (and are wiped when it goes).
    char* m_stack = nullptr;
    size_t m_stackRoom = 0;
    size_t m_used = 0;
    size_t m_stackHigh = 0;
    // The open lists, by depth: where each begins and whether it is an object's.
    int m_open = 0;
    size_t m_bases[Slots] = {};
    bool m_objects[Slots] = {};
    // Where each depth's value (or member) is read, made at the start and wiped at the end.
    alignas(Member) unsigned char m_slotBytes[Slots * sizeof(Member)];
    int m_slotsMade = 0;   // slots 0 to this, made; the rest not yet objects
    [[gnu::noinline]] void makeSlots(int count) noexcept
    {
        for (; m_slotsMade < count; ++m_slotsMade)
            std::construct_at(&slot(m_slotsMade));
    }
    Member& slot(int depth) noexcept { return *std::launder(reinterpret_cast<Member*>(m_slotBytes) + depth); }
    // Lists past SpillAt, by depth (a bit each, and their rooms).
    uint64_t m_spilled = 0;
    std::unique_ptr<Spill[]> m_spills;
    JSONListBlock* m_lists = nullptr;   // where new lists take their room
    // What the tree holds, until it is handed to the document's root (or thawed into its values).
    JSONDocument m_document;
    uint32_t m_origin = 0;              // of the room take() gave last
    bool m_missed = false;              // the last list did not fit it

    static inline thread_local ReaderStack t_spare;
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
    builder.m_textEnd = bytes.data() + bytes.size();
    // A large document: have the pool fault its regions in ahead of the reader once the tree
    // proves large.
    if (bytes.size() >= LargeDocument && !keep)
        builder.m_large = &bytes;
    JSONValue result;
    if (lexer.document(result)) {
        builder.seal(result);
        return result;
    }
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

#pragma once
// The data model's own JSON. Numbers stay the exact text they were read or made as and are
// converted only when a typed reader asks; a Timestamp is a case of its own so rows can
// carry one and have it written in its one text form; objects keep their members in order,
// may repeat a key, and are searched from the last member back, first for the exact key and
// then for one that differs only in case. Typed readers never fail: a missing or ill-typed
// member gives the reader's default. Values are plain data, safe to share once built.

#include "OstrelData/Guid.h"
#include "OstrelData/Timestamp.h"
#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/Error.h"

#include <atomic>
#include <charconv>
#include <compare>
#include <cstring>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ostrel::data {

class JSONValue;

// The room of the arrays and member lists that JSONValue::parse() reads: a document's lists
// are cut from a few 64 KiB blocks instead of taking one heap block each, which for a large
// document was most of the cost of reading it and of letting it go. A block counts the lists
// in it and is freed with the last. Only the reader cuts room, and only while it reads: a list
// that later grows, every list made in code and every copy take heap memory as before, so a
// copy never points into a document.
class JSONListBlock {
public:
    JSONListBlock(const JSONListBlock&) = delete;
    JSONListBlock& operator=(const JSONListBlock&) = delete;

    // Larger lists are better off on their own.
    static constexpr size_t Largest = 32 * 1024;
    // A list of a document past Largest, up to this, takes a run of the block pool's blocks of
    // its own instead of heap memory: growing one (a long top-level array) then asks the system
    // for no memory while the pool's helpers fault regions in, which would wait on them.
    static constexpr size_t LargestRun = 2 * 1024 * 1024;
    // Only where the run's last block is mostly used: a smaller list rounded up to whole blocks
    // could take eight times its room, and takes the heap's instead.
    static bool isRun(size_t bytes) noexcept
    {
        constexpr size_t Block = 64 * 1024;
        return bytes > Largest && bytes <= LargestRun && ((bytes + Block - 1) / Block * Block - bytes) * 8 <= bytes;
    }
    // The memory a list's room of `bytes` takes there.
    static size_t runBytes(size_t bytes) noexcept
    {
        constexpr size_t Block = 64 * 1024;
        return (bytes + Block - 1) / Block * Block;
    }
    static void* takeRun(size_t bytes);
    static void giveRun(void* room, size_t bytes) noexcept;
    // A longer one (the top-level array of a large document) takes a mapping of the pool's own:
    // the heap's room for it was faulted in 4 KiB at a time on every read.
    static bool isLarge(size_t bytes) noexcept { return bytes > LargestRun; }
    static void* takeLarge(size_t bytes);
    static void giveLarge(void* room, size_t bytes) noexcept;
    // Its pages past the first `used` bytes go back to the system, the room staying usable.
    static void trimLarge(void* room, size_t used, size_t bytes) noexcept;

    // The room of the reader's next lists; no room is cut from it once closed.
    static JSONListBlock* make();
    // Room for `bytes`, or nothing when there is too little left or the request is larger
    // than Largest. Room a list of the block gave back while it is open (a list that grew, or
    // was cut to size) is used again first.
    void* take(size_t bytes) noexcept
    {
        bytes = (bytes + 7) & ~size_t(7);
        if (bytes == 0 || bytes > Largest)
            return nullptr;
        if (m_freeClasses >> classOf(bytes)) [[unlikely]]
            if (void* room = takeFreed(bytes))
                return room;
        if (bytes > static_cast<size_t>(m_limit - m_cursor))
            return nullptr;
        void* room = m_cursor;
        m_cursor += bytes;
        ++m_taken;
        return room;
    }
    size_t left() const noexcept { return static_cast<size_t>(m_limit - m_cursor); }
    bool holds(const void* room) const noexcept
    {
        const char* at = static_cast<const char*>(room);
        return at >= bytes() && at < bytes() + Capacity;
    }
    // One list's room given back; the block goes with the last.
    static void release(JSONListBlock* block) noexcept { drop(block, 1); }
    // The same while the block is open on this thread: the room is kept for the block's next
    // lists, so a list that grows as it is read leaves no rooms behind that nothing uses.
    void giveBack(void* room, size_t bytes) noexcept;
    // The block a reader on this thread cuts its lists from, if any. It cannot go while open, so
    // a list of it may take more room from it; no other block is asked for room.
    static JSONListBlock* openHere() noexcept { return t_openHere; }
    static void setOpenHere(JSONListBlock* block) noexcept { t_openHere = block; }
    // The reader is done with the block: no more room is cut from it.
    static void close(JSONListBlock* block) noexcept;

private:
    static constexpr size_t Header = 192;
    static constexpr size_t Capacity = 64 * 1024 - Header;
    // Rooms given back are kept by size class: a class holds rooms of [2^k, 2^(k+1)) bytes.
    static constexpr unsigned SmallestClass = 4;   // a kept room holds its link and its size
    static constexpr unsigned Classes = 16 - SmallestClass;   // up to Largest
    static unsigned classOf(size_t bytes) noexcept
    {
        const auto log = static_cast<unsigned>(63 - __builtin_clzll(bytes | 1));
        return log < SmallestClass ? 0 : log - SmallestClass;
    }
    struct Freed {
        Freed* next;
        size_t bytes;
    };
    void* takeFreed(size_t bytes) noexcept;
    // Counted as holding this many lists while open, so that lists let go during the read
    // never bring the count to zero; what was not taken is given back at the close.
    static constexpr size_t Open = size_t(1) << 48;

    JSONListBlock() = default;
    const char* bytes() const noexcept { return reinterpret_cast<const char*>(this) + Header; }
    static void drop(JSONListBlock* block, size_t lists) noexcept;

    static inline thread_local JSONListBlock* t_openHere = nullptr;
    std::atomic<size_t> m_lists{Open};
    // Only the reader's thread changes these, while the block is open.
    size_t m_taken = 0;
    char* m_cursor = nullptr;
    char* m_limit = nullptr;
    uint32_t m_freeClasses = 0;   // a bit per class that holds a room
    Freed* m_freed[Classes] = {};
};

// Takes room from a list block when it has one and the block has the room, else from the pool's
// runs or mappings by size (a list of a document that grew); a list made in code and a copy of
// a list get heap memory of their own.
template <class T> class JSONListAllocator {
public:
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    JSONListAllocator() noexcept = default;
    explicit JSONListAllocator(JSONListBlock* block) noexcept : m_block(block) {}
    template <class U> JSONListAllocator(const JSONListAllocator<U>& other) noexcept : m_block(other.block()) {}

    T* allocate(size_t count)
    {
        if (m_block) {
            // Only the block a reader on this thread still cuts lists from is sure to be there:
            // any other may have gone with its last list while this one, holding none of its room
            // (read empty, moved from, cut to nothing, or grown out of it), lives on. A list that
            // grows more than once as it is read stays in it: on the heap, such lists grew and
            // trimmed it during the read, and each change to the heap's size waited for the
            // pool's helpers to fault in a region.
            if (m_block == JSONListBlock::openHere())
                if (void* room = m_block->take(count * sizeof(T)))
                    return static_cast<T*>(room);
            if (JSONListBlock::isRun(count * sizeof(T)))
                return static_cast<T*>(JSONListBlock::takeRun(count * sizeof(T)));
            if (JSONListBlock::isLarge(count * sizeof(T)))
                return static_cast<T*>(JSONListBlock::takeLarge(count * sizeof(T)));
        }
        return std::allocator<T>().allocate(count);
    }
    void deallocate(T* room, size_t count) noexcept
    {
        // The address alone tells which room was the block's, so this reads nothing of a block
        // that may be gone.
        if (m_block && m_block->holds(room)) {
            if (m_block == JSONListBlock::openHere())
                m_block->giveBack(room, count * sizeof(T));
            else
                JSONListBlock::release(m_block);
        } else if (m_block && JSONListBlock::isRun(count * sizeof(T))) {
            JSONListBlock::giveRun(room, count * sizeof(T));
        } else if (m_block && JSONListBlock::isLarge(count * sizeof(T))) {
            JSONListBlock::giveLarge(room, count * sizeof(T));
        } else {
            std::allocator<T>().deallocate(room, count);
        }
    }
    JSONListAllocator select_on_container_copy_construction() const noexcept { return {}; }
    JSONListBlock* block() const noexcept { return m_block; }

private:
    JSONListBlock* m_block = nullptr;   // of the reader that made the list; null for one made in code
};

template <class T, class U>
bool operator==(const JSONListAllocator<T>& a, const JSONListAllocator<U>& b) noexcept
{
    return a.block() == b.block();
}

class JSONObject {
public:
    struct Member;

    JSONObject() = default;

    // In order; the reader appends duplicates, set() never makes a second exact key.
    std::vector<Member, JSONListAllocator<Member>> members;

    // Replaces the value of the first member whose key equals `key`, else appends.
    void set(std::string key, JSONValue value);
    // The last member with exactly this key, else the last whose key differs only in case.
    const JSONValue* find(std::string_view key) const;

    // put: a present value is set (Guid as its text, Timestamp as a time, lists as arrays);
    // an absent optional writes nothing and leaves an existing member alone.
    void put(std::string key, const char* value);
    void put(std::string key, std::string value);
    void put(std::string key, std::string_view value);
    template <std::integral I> void put(std::string key, I value);
    void put(std::string key, double value);
    void put(std::string key, const Guid& value);
    void put(std::string key, const Timestamp& value);
    void put(std::string key, JSONValue value);
    void put(std::string key, const std::vector<std::string>& values);
    template <class T>
        requires requires(const T& t) { t.json(); }
    void put(std::string key, const std::vector<T>& values);
    template <class T> void put(std::string key, const std::optional<T>& value);

    // The typed readers. `integer`, `boolean` and `real` are the readers of an integer with a
    // default, a flag with a default and a double.
    std::string str(std::string_view key) const;
    std::optional<std::string> optStr(std::string_view key) const;
    int64_t integer(std::string_view key, int64_t fallback) const;
    std::optional<int64_t> optInt(std::string_view key) const;
    int64_t int64(std::string_view key) const;
    bool boolean(std::string_view key, bool fallback) const;
    double real(std::string_view key) const;
    Guid guid(std::string_view key) const;
    std::optional<Guid> optGuid(std::string_view key) const;
    Timestamp time(std::string_view key) const;
    std::optional<Timestamp> optTime(std::string_view key) const;
    std::vector<std::string> strings(std::string_view key) const;
    // The member's value; nothing for a missing or null member.
    std::optional<JSONValue> raw(std::string_view key) const;
    // Each element of an array member through T::fromJson; the first error is passed on.
    template <class T> std::vector<T> list(std::string_view key) const;

    // Members compare as an ordered list of key and value pairs.
    friend bool operator==(const JSONObject& a, const JSONObject& b);
};

class JSONValue {
public:
    enum class Kind : uint8_t { Bool, Number, String, Time, Array, Object, Null };
    using Array = std::vector<JSONValue, JSONListAllocator<JSONValue>>;

    // The error of the reader and of row(); what() is its description.
    class ParseError : public ostrel::Error {
    public:
        using Error::Error;
        std::string description() const { return what(); }
    };

    // null. The constructors that hold a value are defined below JSONObject::Member: they
    // need a complete JSONObject, whose members are not complete before then.
    JSONValue();
    JSONValue(std::nullptr_t);
    JSONValue(const char* text);
    JSONValue(std::string text);
    JSONValue(std::string_view text);
    template <std::same_as<bool> B> JSONValue(B flag);
    // The decimal text of the integer.
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    JSONValue(I number);
    // Integral values below 1e15 as plain digits, others as their shortest text with "E".
    JSONValue(double number);
    JSONValue(Timestamp stamp);
    JSONValue(Array elements);
    JSONValue(JSONObject object);
    JSONValue(const JSONValue& other);
    JSONValue(JSONValue&& other) noexcept;
    JSONValue& operator=(const JSONValue& other);
    JSONValue& operator=(JSONValue&& other) noexcept;
    ~JSONValue();

    // An object from (key, optional value) pairs: absent values are skipped, a repeated key
    // replaces the earlier value in place.
    static JSONValue obj(std::initializer_list<std::pair<std::string, std::optional<JSONValue>>> pairs);

    // The most memory the tree of a read may take: this many bytes for each byte of its text,
    // and the allowance. No shape of text makes a tree that large (the worst, lists of small
    // values, make about 20), so a text whose tree would pass it is refused as an ill-formed
    // one is, with ParseError, before its tree takes the memory.
    static constexpr size_t TreeBytesPerTextByte = 24;
    static constexpr size_t TreeBytesAllowance = 1024 * 1024;

    // RFC 8259 over bytes, at most 64 levels deep; errors name the byte offset.
    static JSONValue parse(std::string_view text);
    static JSONValue parse(ByteView bytes);
    // The same checks over the whole text, but of a top-level object only the members `keep`
    // accepts by key are built; the others are read and dropped, so a first look at a large
    // document costs no more memory than the members it looks at.
    using MemberFilter = std::function<bool(std::string_view key)>;
    static JSONValue parse(ByteView bytes, const MemberFilter& keep);
    // The same read with the tree held to `treeBytes` instead of the budget, for a caller that
    // knows a smaller bound.
    static JSONValue parseWithin(ByteView bytes, size_t treeBytes);
    // The same read of a text the caller gives up (left empty): its long strings without escapes
    // are not copied but point into it, so a large document costs little memory beyond its
    // text. The text lives on, unseen, while any such string read from it does, wherever that
    // string was moved (a copy is its own), and is wiped as it goes, as are the reader's copies.
    static JSONValue parseTaking(std::string&& text);

    Kind kind() const
    {
        if (m_store >= Store::Shared) [[unlikely]]
            return m_store == Store::Shared ? Kind::String : Kind::Number;
        return static_cast<Kind>(m_store);
    }

    // Views: nothing when the case does not fit.
    std::optional<std::string> stringValue() const;   // a time gives its description
    // A string's text moved out, leaving an empty string; nothing for every other case. For a
    // secret read from JSON: the one whole copy is then the caller's, to wipe.
    std::optional<std::string> takeString();
    std::optional<bool> boolValue() const;
    const JSONObject* objectValue() const { return m_store == Store::Object ? &m_object : nullptr; }
    JSONObject* objectValue() { return m_store == Store::Object ? &m_object : nullptr; }
    const Array* arrayValue() const { return m_store == Store::Array ? &m_array : nullptr; }
    Array* arrayValue() { return m_store == Store::Array ? &m_array : nullptr; }
    const Timestamp* timeValue() const { return m_store == Store::Time ? &m_time : nullptr; }
    // The text of a number as read or made; nothing for every other case.
    std::optional<std::string_view> numberText() const;
    bool isNull() const { return kind() == Kind::Null; }
    std::optional<double> doubleValue() const;
    // Plain integer text within 64 bits, else an integral double below 9e15 in magnitude.
    std::optional<int64_t> intValue() const;
    std::optional<int64_t> int64Value() const { return intValue(); }
    // Member lookup of an object; nothing for every other case.
    const JSONValue* find(std::string_view key) const;
    // The object, or ParseError "Expected a JSON object.".
    const JSONObject& row() const;

    const JSONValue& json() const { return *this; }
    static JSONValue fromJson(const JSONValue& value);

    // Compact, pure-ASCII text; appended to `out`.
    void write(std::string& out) const;
    std::string text() const;

    // The second written form, for texts that are measured and compared byte for byte:
    // compact, the members of every object in ascending byte order of their keys (of a
    // repeated key the last value, as find() reads it), text in UTF-8 as it is, "/" as it is,
    // and only the escapes JSON requires (quote, backslash, control characters). A text
    // that is not valid UTF-8 cannot be written this way: EncodingError.
    class EncodingError : public ostrel::Error {
    public:
        using Error::Error;
    };
    void writeSorted(std::string& out) const;
    std::string sortedText() const;

    // Same case and equal payloads; numbers compare as text, times by instant.
    friend bool operator==(const JSONValue& a, const JSONValue& b);

private:
    struct Number {
        std::string text;
    };
    friend class JSONReader;
    friend class JSONKey;

    // What the payload is: the cases of Kind in their order, then a string and a number read long.
    enum class Store : uint8_t { Bool, Number, String, Time, Array, Object, Null, Shared, SharedNumber };

    // The bytes of strings that parse() reads, shared by the strings of one document so that a
    // large document costs a few large blocks instead of one per string. The block counts the
    // texts that point into it and is freed with the last.
    struct TextBlock {
        std::atomic<size_t> texts;
        // Of platform::BlockPool's that it takes; none for one on the heap, HoldsInput for the
        // text given to parseTaking(), whose strings point into it.
        uint32_t blocks;
        static constexpr uint32_t HoldsInput = UINT32_MAX;
        // How far its bytes were written, which are wiped before the blocks go back.
        uint32_t written;
        char* bytes() { return reinterpret_cast<char*>(this + 1); }
        // Room for at least `capacity` bytes, which is set to the room made. A reader's blocks
        // come from the pool, each run rounded up to whole blocks; any other (a copy of a text)
        // is its own size on the heap.
        static TextBlock* make(size_t& capacity, size_t texts, bool forReader);
        // The block that keeps `input` for the strings that point into it.
        static TextBlock* holding(std::string&& input, size_t texts);
        static void release(TextBlock* block, size_t texts) noexcept;
    };
    struct InputBlock : TextBlock {
        std::string input;
    };
    // A string (or a number's text) longer than the short-string buffer, as parse() reads it: a
    // slice of a block, or
    // of the text parseTaking() was given. Each slice has one owner (a move passes it on, a copy
    // is a block of its own), so values stay independent of the document they were read from,
    // and takeString() may wipe it.
    class SharedText {
    public:
        SharedText(const char* data, size_t size, TextBlock* block) noexcept
            : m_data(data), m_size(size), m_block(block)
        {
        }
        SharedText(const SharedText& other);
        SharedText(SharedText&& other) noexcept
            : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)),
              m_block(std::exchange(other.m_block, nullptr))
        {
        }
        SharedText& operator=(const SharedText& other) { return *this = SharedText(other); }
        SharedText& operator=(SharedText&& other) noexcept
        {
            std::swap(m_data, other.m_data);
            std::swap(m_size, other.m_size);
            std::swap(m_block, other.m_block);
            return *this;
        }
        ~SharedText()
        {
            if (m_block)
                TextBlock::release(m_block, 1);
        }
        std::string_view view() const { return {m_data, m_size}; }
        // The text, its bytes here wiped.
        std::string take();

    private:
        const char* m_data;
        size_t m_size;
        TextBlock* m_block;
    };
    // The text of a string value, whichever way it is kept.
    std::string_view stringView() const;

    template <std::integral I> static std::string integerText(I number);
    explicit JSONValue(Number number);

    // The payload's member for a type of it, and the payload made anew as one; a null has none.
    template <class T> T& payload();
    template <class T> static constexpr Store storeOf();
    template <class T, class... Args> T& emplace(Args&&... args);
    void destroy() noexcept;   // leaves null
    // Frees the payload of the given store, which the caller has read (and, for destroy(), reset).
    void freePayload(Store store) noexcept;
    // The part of it for lists and long texts, whose store is given (already set to null).
    void destroyHeld(Store store) noexcept;
    // Out of line: inlined into callers, GCC 12 takes the union's members for unset.
    void construct(const JSONValue& other);
    void construct(JSONValue&& other) noexcept;

    // A tagged union rather than a variant: destroying and filling a value, which a large
    // document does for every one of its values, is then a switch the compiler sees through.
    // A string is a std::string when made in code or short, a SharedText when read and long; a
    // number's text likewise.
    union {
        // A null's: set, so that moving a null reads no unset bytes (GCC 12 warns of those).
        char m_null[sizeof(std::string)];
        bool m_bool;
        Number m_number;
        std::string m_string;
        Timestamp m_time;
        Array m_array;
        JSONObject m_object;
        SharedText m_shared;
    };
    Store m_store;
};

// A member's key: a text that reads as a std::string_view (and converts to a std::string). Up to
// 23 bytes are held in place; a longer key is a slice of a block of shared text, as a long string
// value is, so the members of a large document take no heap block each, and a key repeated in
// every record of a table is kept once. Each key has its own count on its block: a copy of a long
// key is a block of its own, so keys stay independent of the document they were read from.
class JSONKey {
public:
    static constexpr size_t InPlace = 23;

    JSONKey() noexcept : m_bytes{} {}
    JSONKey(std::string_view text);
    JSONKey(const std::string& text) : JSONKey(std::string_view(text)) {}
    JSONKey(const char* text) : JSONKey(std::string_view(text)) {}
    JSONKey(const JSONKey& other);
    JSONKey(JSONKey&& other) noexcept
    {
        std::memcpy(m_bytes, other.m_bytes, sizeof m_bytes);
        other.m_bytes[Tag] = 0;
    }
    JSONKey& operator=(const JSONKey& other)
    {
        if (this != &other)
            *this = JSONKey(other);
        return *this;
    }
    JSONKey& operator=(JSONKey&& other) noexcept
    {
        if (this != &other) {
            release();
            std::memcpy(m_bytes, other.m_bytes, sizeof m_bytes);
            other.m_bytes[Tag] = 0;
        }
        return *this;
    }
    ~JSONKey() { release(); }

    std::string_view view() const noexcept
    {
        const auto tag = static_cast<uint8_t>(m_bytes[Tag]);
        if (tag != Long)
            return {m_bytes, tag};
        const char* data;
        uint32_t size;
        std::memcpy(&data, m_bytes, sizeof data);
        std::memcpy(&size, m_bytes + SizeAt, sizeof size);
        return {data, size};
    }
    operator std::string_view() const noexcept { return view(); }
    operator std::string() const { return std::string(view()); }
    std::string str() const { return std::string(view()); }

    const char* data() const noexcept { return view().data(); }
    size_t size() const noexcept { return view().size(); }
    size_t length() const noexcept { return size(); }
    bool empty() const noexcept { return size() == 0; }
    const char* begin() const noexcept { return data(); }
    const char* end() const noexcept { return data() + size(); }
    char operator[](size_t at) const noexcept { return view()[at]; }
    char front() const noexcept { return view().front(); }
    char back() const noexcept { return view().back(); }
    bool starts_with(std::string_view text) const noexcept { return view().starts_with(text); }
    bool ends_with(std::string_view text) const noexcept { return view().ends_with(text); }
    size_t find(std::string_view text, size_t from = 0) const noexcept { return view().find(text, from); }
    size_t find(char c, size_t from = 0) const noexcept { return view().find(c, from); }
    size_t rfind(std::string_view text, size_t from = std::string_view::npos) const noexcept { return view().rfind(text, from); }
    size_t rfind(char c, size_t from = std::string_view::npos) const noexcept { return view().rfind(c, from); }
    int compare(std::string_view text) const noexcept { return view().compare(text); }
    // As std::string's: a text of its own.
    std::string substr(size_t from = 0, size_t count = std::string_view::npos) const { return std::string(view().substr(from, count)); }

    friend bool operator==(const JSONKey& a, std::string_view b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const JSONKey& a, std::string_view b) noexcept { return a.view() <=> b; }
    // Two keys: templates, so that a key beside a literal still finds only the one above.
    template <std::same_as<JSONKey> K> friend bool operator==(const JSONKey& a, const K& b) noexcept
    {
        return a.view() == b.view();
    }
    template <std::same_as<JSONKey> K> friend std::strong_ordering operator<=>(const JSONKey& a, const K& b) noexcept
    {
        return a.view() <=> b.view();
    }
    friend std::string operator+(const JSONKey& a, std::string_view b)
    {
        std::string text(a.view());
        return text.append(b);
    }
    friend std::string operator+(std::string_view a, const JSONKey& b)
    {
        std::string text(a);
        return text.append(b.view());
    }
    template <std::same_as<JSONKey> K> friend std::string operator+(const JSONKey& a, const K& b) { return a + b.view(); }

private:
    friend class JSONReader;
    using TextBlock = JSONValue::TextBlock;
    // Long: the slice's data, its block and its size; in place: the bytes, and their count at Tag.
    static constexpr size_t BlockAt = 8, SizeAt = 16, Tag = 23;
    static constexpr uint8_t Long = 0xFF;

    // A slice of `block` that the caller holds one count of for the key.
    JSONKey(const char* data, size_t size, TextBlock* block) noexcept
    {
        const auto size32 = static_cast<uint32_t>(size);
        std::memcpy(m_bytes, &data, sizeof data);
        std::memcpy(m_bytes + BlockAt, &block, sizeof block);
        std::memcpy(m_bytes + SizeAt, &size32, sizeof size32);
        m_bytes[Tag] = static_cast<char>(Long);
    }
    // Text that fits in place.
    void setInPlace(const char* text, size_t size) noexcept
    {
        std::memcpy(m_bytes, text, size);
        m_bytes[Tag] = static_cast<char>(size);
    }
    void release() noexcept
    {
        if (static_cast<uint8_t>(m_bytes[Tag]) == Long)
            releaseLong();
    }
    void releaseLong() noexcept;

    alignas(8) char m_bytes[24];
};

struct JSONObject::Member {
    Member(JSONKey key, JSONValue value) : key(std::move(key)), value(std::move(value)) {}
    // A member whose value is null, made in place.
    explicit Member(JSONKey key) : key(std::move(key)) {}
    // One with an empty key too, both to be filled in place (as the reader does).
    Member() = default;
    JSONKey key;
    JSONValue value;
    friend bool operator==(const Member& a, const Member& b);
};

inline JSONValue::JSONValue() : m_null{}, m_store(Store::Null) {}
inline JSONValue::JSONValue(std::nullptr_t) : m_null{}, m_store(Store::Null) {}
inline JSONValue::JSONValue(const char* text) : m_string(text), m_store(Store::String) {}
inline JSONValue::JSONValue(std::string text) : m_string(std::move(text)), m_store(Store::String) {}
inline JSONValue::JSONValue(std::string_view text) : m_string(text), m_store(Store::String) {}
inline JSONValue::JSONValue(Timestamp stamp) : m_time(stamp), m_store(Store::Time) {}
inline JSONValue::JSONValue(Array elements) : m_array(std::move(elements)), m_store(Store::Array) {}
inline JSONValue::JSONValue(JSONObject object) : m_object(std::move(object)), m_store(Store::Object) {}
inline JSONValue::JSONValue(Number number) : m_number(std::move(number)), m_store(Store::Number) {}
inline JSONValue::JSONValue(const JSONValue& other) : m_store(Store::Null)
{
    construct(other);
}
inline JSONValue::JSONValue(JSONValue&& other) noexcept : m_store(Store::Null)
{
    construct(std::move(other));
}
inline JSONValue& JSONValue::operator=(const JSONValue& other)
{
    if (this != &other) {
        JSONValue copy(other);   // first: `other` may be a part of this value
        destroy();
        construct(std::move(copy));
    }
    return *this;
}
inline JSONValue& JSONValue::operator=(JSONValue&& other) noexcept
{
    if (this != &other) {
        JSONValue moved(std::move(other));   // first: `other` may be a part of this value
        destroy();
        construct(std::move(moved));
    }
    return *this;
}
// Unlike destroy(), nothing is written: a tree that goes is then only read, so none of its
// memory is written back on the way out.
inline JSONValue::~JSONValue()
{
    freePayload(m_store);
}

inline void JSONValue::destroy() noexcept
{
    freePayload(std::exchange(m_store, Store::Null));
}

// Most values of a large tree are scalars with little or nothing to free: they are told apart
// here, inline, so that letting a tree go calls out only for its lists and long texts.
inline void JSONValue::freePayload(Store store) noexcept
{
    switch (store) {
    case Store::Bool:
    case Store::Time:
    case Store::Null: return;
    case Store::Number: std::destroy_at(&m_number); return;
    case Store::String: std::destroy_at(&m_string); return;
    case Store::Array:
    case Store::Object:
    case Store::Shared:
    case Store::SharedNumber: destroyHeld(store); return;
    }
}

template <class T> constexpr JSONValue::Store JSONValue::storeOf()
{
    if constexpr (std::is_same_v<T, bool>)
        return Store::Bool;
    else if constexpr (std::is_same_v<T, Number>)
        return Store::Number;
    else if constexpr (std::is_same_v<T, std::string>)
        return Store::String;
    else if constexpr (std::is_same_v<T, Timestamp>)
        return Store::Time;
    else if constexpr (std::is_same_v<T, Array>)
        return Store::Array;
    else if constexpr (std::is_same_v<T, JSONObject>)
        return Store::Object;
    else
        return Store::Shared;
}

template <class T> T& JSONValue::payload()
{
    if constexpr (std::is_same_v<T, bool>)
        return m_bool;
    else if constexpr (std::is_same_v<T, Number>)
        return m_number;
    else if constexpr (std::is_same_v<T, std::string>)
        return m_string;
    else if constexpr (std::is_same_v<T, Timestamp>)
        return m_time;
    else if constexpr (std::is_same_v<T, Array>)
        return m_array;
    else if constexpr (std::is_same_v<T, JSONObject>)
        return m_object;
    else
        return m_shared;
}

template <class T, class... Args> T& JSONValue::emplace(Args&&... args)
{
    destroy();
    T& made = *std::construct_at(&payload<T>(), std::forward<Args>(args)...);
    m_store = storeOf<T>();
    return made;
}

template <std::same_as<bool> B> JSONValue::JSONValue(B flag) : m_bool(flag), m_store(Store::Bool) {}
template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
JSONValue::JSONValue(I number) : m_number{integerText(number)}, m_store(Store::Number)
{
}

// A type with a JSON form: `json()` gives it, `T::fromJson(value)` reads it back (throwing
// JSONValue::ParseError).
template <class T>
concept JSONEncodable = requires(const T& t) {
    { t.json() } -> std::convertible_to<JSONValue>;
};
template <class T>
concept JSONDecodable = requires(const JSONValue& v) {
    { T::fromJson(v) } -> std::convertible_to<T>;
};

template <std::integral I> std::string JSONValue::integerText(I number)
{
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    return std::string(buffer, end);
}

template <std::integral I> void JSONObject::put(std::string key, I value)
{
    set(std::move(key), JSONValue(value));
}

template <class T>
    requires requires(const T& t) { t.json(); }
void JSONObject::put(std::string key, const std::vector<T>& values)
{
    JSONValue::Array array;
    array.reserve(values.size());
    for (const auto& value : values)
        array.push_back(value.json());
    set(std::move(key), JSONValue(std::move(array)));
}

template <class T> void JSONObject::put(std::string key, const std::optional<T>& value)
{
    if (value)
        put(std::move(key), *value);
}

template <class T> std::vector<T> JSONObject::list(std::string_view key) const
{
    std::vector<T> result;
    const JSONValue* member = find(key);
    const JSONValue::Array* array = member ? member->arrayValue() : nullptr;
    if (!array)
        return result;
    result.reserve(array->size());
    for (const auto& element : *array)
        result.push_back(T::fromJson(element));
    return result;
}

} // namespace ostrel::data

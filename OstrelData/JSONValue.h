#pragma once
// The data model's own JSON. Numbers stay the exact text they were read or made as and are
// converted only when a typed reader asks; a Timestamp is a case of its own so rows can
// carry one and have it written in its one text form; objects keep their members in order,
// may repeat a key, and are searched from the last member back, first for the exact key and
// then for one that differs only in case. Typed readers never fail: a missing or ill-typed
// member gives the reader's default. Values are plain data, safe to share once built and read
// through const access: a non-const look at a document as read thaws its tree (see
// JSONDocument), so, as any change does, it needs the value to itself.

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
#include <iterator>
#include <stdexcept>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ostrel::data {

class JSONValue;
struct JSONDocument;

// The room of the arrays and member lists that JSONValue::parse() reads: a document's lists
// are cut from a few 64 KiB blocks instead of taking one heap block each, which for a large
// document was most of the cost of reading it and of letting it go. A block counts the lists
// in it and is freed with the last. Only the reader cuts room, once per list at its exact size
// when the list is read whole: a list that later grows, every list made in code and every copy
// take heap memory, so a copy never points into a document.
class JSONListBlock {
public:
    JSONListBlock(const JSONListBlock&) = delete;
    JSONListBlock& operator=(const JSONListBlock&) = delete;

    static constexpr size_t Size = 64 * 1024;   // a block is aligned to its size
    // Larger lists are better off on their own.
    static constexpr size_t Largest = 32 * 1024;
    // A list of a document past Largest, up to this, takes a run of the block pool's blocks of
    // its own where the run's last block is mostly used; a smaller one rounded up to whole
    // blocks could take eight times its room, and takes the heap's instead.
    static constexpr size_t LargestRun = 2 * 1024 * 1024;
    static bool isRun(size_t bytes) noexcept
    {
        return bytes > Largest && bytes <= LargestRun && (runBytes(bytes) - bytes) * 8 <= bytes;
    }
    // The memory a list's room of `bytes` takes there.
    static size_t runBytes(size_t bytes) noexcept { return (bytes + Size - 1) / Size * Size; }
    // A longer one (the top-level array of a large document) takes a mapping of the pool's own.
    static bool isLarge(size_t bytes) noexcept { return bytes > LargestRun; }
    static void* takeRun(size_t bytes);
    static void* takeLarge(size_t bytes);
    // Its pages past the first `used` bytes go back to the system: the huge page a list's last
    // items end in otherwise holds up to 2 MiB for them.
    static void trimLarge(void* room, size_t used, size_t bytes) noexcept;
    // A reader's room of `bytes` given back, wherever its size put it. While a tree goes, the
    // lists it gives back are counted here and taken from their block's count once per run of
    // lists of one block: a tree's lists lie block after block, and a change to the shared count
    // is a locked instruction, which for a tree of small lists was a fifth of its read and drop.
    // The pending lists keep their block alive until they are taken.
    static void giveRoom(void* room, size_t bytes) noexcept
    {
        if (bytes <= Largest && t_dropping && of(room) == t_pendingBlock) [[likely]]
            ++t_pendingLists;
        else
            giveRoomNow(room, bytes);
    }
    // Around a value's letting go of a list: the rooms given back meanwhile are counted off
    // their blocks in runs (see giveRoom).
    static void beginDrop() noexcept { ++t_dropping; }
    static void endDrop() noexcept
    {
        if (--t_dropping == 0 && t_pendingBlock)
            takePending();
    }
    // A reader's room of its own, not in a block, given back by its size: a run, a mapping, or
    // heap memory (a size between a block's and a run's, or a list that missed its block), once
    // much of which has gone the heap is asked to give its free pages back when idle.
    static void giveOwn(void* room, size_t bytes) noexcept;
    // A list's room cleared before it goes back to the pool or the heap: its items hold strings
    // and member names of up to 23 bytes in place, which may be secrets.
    static void wipeRoom(void* room, size_t bytes) noexcept;

    // The room of the reader's next lists; no room is cut from it once closed.
    static JSONListBlock* make();
    // Room for `bytes` (at most Largest), or nothing when there is too little left.
    void* take(size_t bytes) noexcept
    {
        bytes = (bytes + 7) & ~size_t(7);
        if (bytes > static_cast<size_t>(m_limit - m_cursor))
            return nullptr;
        void* room = m_cursor;
        m_cursor += bytes;
        ++m_taken;
        return room;
    }
    size_t left() const noexcept { return static_cast<size_t>(m_limit - m_cursor); }
    // The block a list's room lies in.
    static JSONListBlock* of(const void* room) noexcept
    {
        return reinterpret_cast<JSONListBlock*>(reinterpret_cast<uintptr_t>(room) & ~uintptr_t(Size - 1));
    }
    // The reader is done with the block: no more room is cut from it. It then counts one for each
    // list taken from it, which taken() says.
    static void close(JSONListBlock* block) noexcept;
    size_t taken() const noexcept { return m_taken; }
    // Lists of the block let go all at once (a document's, see JSONDocument).
    static void release(JSONListBlock* block, size_t lists) noexcept { drop(block, lists); }

private:
    static void takePending() noexcept;
    static void giveRoomNow(void* room, size_t bytes) noexcept;
    static inline thread_local unsigned t_dropping = 0;
    static inline thread_local JSONListBlock* t_pendingBlock = nullptr;
    static inline thread_local size_t t_pendingLists = 0;
    static constexpr size_t Header = 64;
    static constexpr size_t Capacity = Size - Header;
    // Counted as holding this many lists while open, so that lists let go during the read
    // never bring the count to zero; what was not taken is given back at the close.
    static constexpr size_t Open = size_t(1) << 48;

    JSONListBlock() = default;
    static void drop(JSONListBlock* block, size_t lists) noexcept;

    std::atomic<size_t> m_lists{Open};
    // Only the reader's thread changes these, while the block is open.
    size_t m_taken = 0;
    char* m_cursor = nullptr;
    char* m_limit = nullptr;
};

// Whether a T may be moved by copying its bytes (and the source then forgotten): true of the
// values and members, which hold no pointer into themselves. Lists move their items so.
template <class T> inline constexpr bool JSONRelocatable = false;

// The list of an array's items or an object's members: a vector's interface on 16 bytes. Its
// room is the heap's, or for a list a reader made, a reader's (see JSONListBlock), which a list
// that grows leaves for heap room of its own. Iterators are pointers, invalidated as a vector's.
template <class T> class JSONList {
public:
    using value_type = T;
    using size_type = size_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;
    using reverse_iterator = std::reverse_iterator<T*>;
    using const_reverse_iterator = std::reverse_iterator<const T*>;

    JSONList() noexcept = default;
    JSONList(std::initializer_list<T> items) { append(items.begin(), items.end()); }
    template <std::input_iterator It> JSONList(It first, It last) { append(first, last); }
    explicit JSONList(size_t count) { resize(count); }
    JSONList(const JSONList& other) { append(other.begin(), other.end()); }
    JSONList(JSONList&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)),
          m_room(std::exchange(other.m_room, 0))
    {
    }
    JSONList& operator=(const JSONList& other)
    {
        if (this != &other) {
            JSONList copy(other);
            swap(copy);
        }
        return *this;
    }
    JSONList& operator=(JSONList&& other) noexcept
    {
        if (this != &other) {
            JSONList moved(std::move(other));
            swap(moved);
        }
        return *this;
    }
    JSONList& operator=(std::initializer_list<T> items) { return *this = JSONList(items); }
    ~JSONList()
    {
        // A document's tree is frozen below its root: nothing in it frees anything of its own.
        if (origin() != Root)
            std::destroy(begin(), end());
        freeRoom();
    }

    size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    size_t capacity() const noexcept { return m_room & CapacityMask; }
    static constexpr size_t max_size() noexcept { return CapacityMask; }
    T* data() noexcept { return m_data; }
    const T* data() const noexcept { return m_data; }
    T* begin() noexcept { return m_data; }
    T* end() noexcept { return m_data + m_size; }
    const T* begin() const noexcept { return m_data; }
    const T* end() const noexcept { return m_data + m_size; }
    const T* cbegin() const noexcept { return begin(); }
    const T* cend() const noexcept { return end(); }
    reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
    reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
    const_reverse_iterator crbegin() const noexcept { return rbegin(); }
    const_reverse_iterator crend() const noexcept { return rend(); }
    T& operator[](size_t at) noexcept { return m_data[at]; }
    const T& operator[](size_t at) const noexcept { return m_data[at]; }
    T& at(size_t at)
    {
        if (at >= m_size)
            throw std::out_of_range("JSON list index out of range");
        return m_data[at];
    }
    const T& at(size_t at) const { return const_cast<JSONList*>(this)->at(at); }
    T& front() noexcept { return m_data[0]; }
    const T& front() const noexcept { return m_data[0]; }
    T& back() noexcept { return m_data[m_size - 1]; }
    const T& back() const noexcept { return m_data[m_size - 1]; }

    void reserve(size_t count)
    {
        if (count > capacity())
            moveTo(count);
    }
    void shrink_to_fit()
    {
        if (capacity() > m_size)
            moveTo(m_size);
    }
    void clear() noexcept
    {
        std::destroy(begin(), end());
        m_size = 0;
    }
    template <class... Args> T& emplace_back(Args&&... args)
    {
        if (m_size == capacity()) [[unlikely]]
            return growAndEmplace(std::forward<Args>(args)...);
        T* made = std::construct_at(m_data + m_size, std::forward<Args>(args)...);
        ++m_size;
        return *made;
    }
    void push_back(const T& item) { emplace_back(item); }
    void push_back(T&& item) { emplace_back(std::move(item)); }
    void pop_back() noexcept { std::destroy_at(m_data + --m_size); }
    T* erase(const T* at) { return erase(at, at + 1); }
    T* erase(const T* first, const T* last)
    {
        T* const from = m_data + (first - m_data);
        T* const to = m_data + (last - m_data);
        T* const kept = std::move(to, end(), from);
        std::destroy(kept, end());
        m_size = static_cast<uint32_t>(kept - m_data);
        return from;
    }
    T* insert(const T* at, T item)
    {
        const size_t index = static_cast<size_t>(at - m_data);
        emplace_back(std::move(item));
        std::rotate(begin() + index, end() - 1, end());
        return begin() + index;
    }
    template <std::input_iterator It> T* insert(const T* at, It first, It last)
    {
        const size_t index = static_cast<size_t>(at - m_data);
        const size_t before = m_size;
        append(first, last);
        std::rotate(begin() + index, begin() + before, end());
        return begin() + index;
    }
    void resize(size_t count)
    {
        if (count <= m_size) {
            erase(begin() + count, end());
            return;
        }
        reserve(count);
        while (m_size < count)
            emplace_back();
    }
    void swap(JSONList& other) noexcept
    {
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
        std::swap(m_room, other.m_room);
    }
    friend void swap(JSONList& a, JSONList& b) noexcept { a.swap(b); }
    // As std::erase_if does for a vector (found by argument-dependent lookup).
    template <class Predicate> friend size_t erase_if(JSONList& list, Predicate predicate)
    {
        T* const kept = std::remove_if(list.begin(), list.end(), predicate);
        const auto erased = static_cast<size_t>(list.end() - kept);
        list.erase(kept, list.end());
        return erased;
    }
    friend bool operator==(const JSONList& a, const JSONList& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

private:
    friend class JSONReader;
    friend class JSONValue;
    // Where the room came from, in the top three bits of m_room: the heap; a reader's block, run
    // or mapping (told apart by the room's size); or the heap, taken by a reader. A list of a
    // document as read is Frozen, its room the document's (which lets its whole tree go at once,
    // not list by list), and the document's own list is its Root, whose value holds the document.
    // Neither is ever changed: the first non-const look at a document thaws it, each list then
    // holding its own room.
    static constexpr uint32_t CapacityMask = (uint32_t(1) << 29) - 1;
    static constexpr uint32_t Reader = uint32_t(1) << 29;
    static constexpr uint32_t ReaderHeap = uint32_t(2) << 29;
    static constexpr uint32_t Root = uint32_t(3) << 29;
    static constexpr uint32_t Frozen = uint32_t(4) << 29;
    uint32_t origin() const noexcept { return m_room & ~CapacityMask; }
    bool isRoot() const noexcept { return origin() == Root; }

    // A reader's list of `size` items already in `room`, which holds exactly them.
    JSONList(T* room, size_t size, uint32_t origin) noexcept
        : m_data(room), m_size(static_cast<uint32_t>(size)), m_room(static_cast<uint32_t>(size) | origin)
    {
    }

    template <class It> void append(It first, It last)
    {
        if constexpr (std::forward_iterator<It>)
            reserve(m_size + static_cast<size_t>(std::distance(first, last)));
        for (; first != last; ++first)
            emplace_back(*first);
    }
    // Heap room for `count` items (at least the items there are), the items moved there.
    void moveTo(size_t count)
    {
        static_assert(JSONRelocatable<T>);
        if (count > max_size())
            throw std::length_error("A JSON list is too long.");
        T* room = count ? static_cast<T*>(::operator new(count * sizeof(T))) : nullptr;
        if (m_size)
            std::memcpy(static_cast<void*>(room), static_cast<const void*>(m_data), m_size * sizeof(T));
        freeRoom();
        m_data = room;
        m_room = static_cast<uint32_t>(count);
    }
    template <class... Args> [[gnu::noinline]] T& growAndEmplace(Args&&... args)
    {
        static_assert(JSONRelocatable<T>);
        if (m_size == max_size())
            throw std::length_error("A JSON list is too long.");
        const size_t count = std::min<size_t>(std::max<size_t>(2 * size_t(m_size), 4), max_size());
        T* room = static_cast<T*>(::operator new(count * sizeof(T)));
        // Made first: the arguments may be items of this list.
        try {
            std::construct_at(room + m_size, std::forward<Args>(args)...);
        } catch (...) {
            ::operator delete(room);
            throw;
        }
        if (m_size)
            std::memcpy(static_cast<void*>(room), static_cast<const void*>(m_data), m_size * sizeof(T));
        freeRoom();
        m_data = room;
        m_room = static_cast<uint32_t>(count);
        return m_data[m_size++];
    }
    void freeRoom() noexcept
    {
        if (!m_data)
            return;
        const uint32_t origin = m_room & ~CapacityMask;
        // A frozen list's room, and a root's, are their document's (JSONValue lets a root go).
        if (origin & Frozen || origin == Root)
            return;
        if (origin == Reader)
            JSONListBlock::giveRoom(m_data, capacity() * sizeof(T));
        else if (origin == ReaderHeap)
            JSONListBlock::giveOwn(m_data, capacity() * sizeof(T));
        else {
            JSONListBlock::wipeRoom(m_data, capacity() * sizeof(T));
            ::operator delete(static_cast<void*>(m_data));
        }
    }

    T* m_data = nullptr;
    uint32_t m_size = 0;
    uint32_t m_room = 0;
};

class JSONObject {
public:
    struct Member;

    JSONObject() = default;

    // In order; the reader appends duplicates, set() never makes a second exact key.
    JSONList<Member> members;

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
    using Array = JSONList<JSONValue>;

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
            return m_store == Store::Shared || m_store == Store::FrozenShared ? Kind::String : Kind::Number;
        return static_cast<Kind>(m_store);
    }

    // Views: nothing when the case does not fit.
    std::optional<std::string> stringValue() const;   // a time gives its description
    // A string's text moved out, leaving an empty string; nothing for every other case. For a
    // secret read from JSON: the one whole copy is then the caller's, to wipe.
    std::optional<std::string> takeString();
    std::optional<bool> boolValue() const;
    const JSONObject* objectValue() const { return m_store == Store::Object ? &object() : nullptr; }
    // A document as read is thawed by the first non-const look at its lists.
    JSONObject* objectValue()
    {
        if (m_store != Store::Object)
            return nullptr;
        if (object().members.isRoot()) [[unlikely]]
            thaw();
        return &object();
    }
    const Array* arrayValue() const { return m_store == Store::Array ? &array() : nullptr; }
    Array* arrayValue()
    {
        if (m_store != Store::Array)
            return nullptr;
        if (array().isRoot()) [[unlikely]]
            thaw();
        return &array();
    }
    const Timestamp* timeValue() const { return m_store == Store::Time ? &time() : nullptr; }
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
    friend class JSONReader;
    friend class JSONKey;
    friend struct JSONDocument;
    template <class T> friend class JSONList;

    // What the payload is: the cases of Kind in their order, then a string and a number kept as a
    // slice of a text block. A number of up to InPlace bytes is held in the value, a string of up
    // to InPlaceString: a longer string may be a secret, and a text block is wiped when it goes,
    // a value's bytes are not.
    // A frozen slice is one of a document as read, which holds no count of its own on its block
    // (the document does, for its whole tree).
    enum class Store : uint8_t { Bool, Number, String, Time, Array, Object, Null, Shared, SharedNumber, FrozenShared, FrozenSharedNumber };
    static constexpr size_t InPlace = 22;
    static constexpr size_t InPlaceString = 15;

    // The bytes of strings that parse() reads, shared by the strings of one document so that a
    // large document costs a few large blocks instead of one per string. The block counts the
    // texts that point into it and is freed with the last. A long text made in code or copied is
    // a block of its own on the heap.
    struct TextBlock {
        std::atomic<size_t> texts;
        // Of platform::BlockPool's that it takes; none for one on the heap, HoldsInput for the
        // text given to parseTaking(), whose strings point into it.
        uint32_t blocks;
        static constexpr uint32_t HoldsInput = UINT32_MAX;
        // How far its bytes were written, which are wiped before the blocks go back.
        size_t written;
        char* bytes() { return reinterpret_cast<char*>(this + 1); }
        // Room for at least `capacity` bytes, which is set to the room made. A reader's blocks
        // come from the pool, each run rounded up to whole blocks; any other (a copy of a text)
        // is its own size on the heap.
        static TextBlock* make(size_t& capacity, size_t texts, bool forReader);
        // A heap block of its own holding a copy of `text`, counted once, wiped when it goes.
        static TextBlock* copy(std::string_view text);
        // The block that keeps `input` for the strings that point into it.
        static TextBlock* holding(std::string&& input, size_t texts);
        static void release(TextBlock* block, size_t texts) noexcept;
    };
    struct InputBlock : TextBlock {
        std::string input;
    };

    // The payload's layouts. In place: the bytes, and their count at SizeAt. A slice: where its
    // text is, its block (which holds one count for it) and its size in the six bytes from
    // SliceSizeAt. A time, an array and an object are their objects at the start.
    static constexpr size_t SizeAt = 22, BlockAt = 8, SliceSizeAt = 16;
    static constexpr size_t MaxSlice = (size_t(1) << 48) - 1;
    std::string_view inPlace() const noexcept { return {reinterpret_cast<const char*>(m_bytes), m_bytes[SizeAt]}; }
    void setInPlace(const char* text, size_t size, Store store) noexcept
    {
        std::memcpy(m_bytes, text, size);
        m_bytes[SizeAt] = static_cast<unsigned char>(size);
        m_store = store;
    }
    std::string_view slice() const noexcept
    {
        const char* data;
        uint64_t size = 0;
        std::memcpy(&data, m_bytes, sizeof data);
        std::memcpy(&size, m_bytes + SliceSizeAt, 6);
        return {data, static_cast<size_t>(size)};
    }
    TextBlock* sliceBlock() const noexcept
    {
        TextBlock* block;
        std::memcpy(&block, m_bytes + BlockAt, sizeof block);
        return block;
    }
    // A slice of `block`, for which the caller holds a count.
    void setSlice(const char* data, size_t size, TextBlock* block, Store store) noexcept
    {
        const auto size64 = static_cast<uint64_t>(size);
        std::memcpy(m_bytes, &data, sizeof data);
        std::memcpy(m_bytes + BlockAt, &block, sizeof block);
        std::memcpy(m_bytes + SliceSizeAt, &size64, 6);
        m_store = store;
    }
    // Text made in code: in place when short (up to `held` bytes), else a heap block of its own.
    void setText(std::string_view text, Store inPlace, Store shared, size_t held);
    // The text of a string value, whichever way it is kept.
    std::string_view stringView() const noexcept
    {
        return m_store == Store::Shared || m_store == Store::FrozenShared ? slice() : inPlace();
    }
    // A document's tree from frozen to owning: each list, text and key then holds its own room.
    void thaw();
    // A document's root (a list whose origin is Root) holds its document in the six bytes past
    // the list: a user-space address fits in 48 bits.
    static constexpr size_t DocumentAt = 16;
    JSONDocument* document() const noexcept
    {
        uint64_t at = 0;
        std::memcpy(&at, m_bytes + DocumentAt, 6);
        return reinterpret_cast<JSONDocument*>(static_cast<uintptr_t>(at));
    }
    // Told by the store given, not m_store: destroy() has reset that by the time it asks.
    bool isRoot(Store store) const noexcept
    {
        return (store == Store::Array && array().isRoot()) || (store == Store::Object && object().members.isRoot());
    }
    static void thawTree(JSONValue& value) noexcept;

    Array& array() noexcept { return *std::launder(reinterpret_cast<Array*>(m_bytes)); }
    const Array& array() const noexcept { return *std::launder(reinterpret_cast<const Array*>(m_bytes)); }
    JSONObject& object() noexcept { return *std::launder(reinterpret_cast<JSONObject*>(m_bytes)); }
    const JSONObject& object() const noexcept { return *std::launder(reinterpret_cast<const JSONObject*>(m_bytes)); }
    const Timestamp& time() const noexcept { return *std::launder(reinterpret_cast<const Timestamp*>(m_bytes)); }


    // Frees the payload of the given store; the caller has read it (and, for destroy(), reset it).
    void freePayload(Store store) noexcept;
    // The part of it for lists and long texts, whose store is given (already set to null).
    void destroyHeld(Store store) noexcept;
    void destroy() noexcept;   // leaves null
    void copyFrom(const JSONValue& other);
    // Takes `other`'s payload as its bytes, leaving it null; this holds none.
    void relocateFrom(JSONValue& other) noexcept
    {
        std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof *this);
        other.m_store = Store::Null;
    }

    // A tagged union in bytes rather than a variant: moving a value is a copy of its 24 bytes,
    // and destroying one, which a large document does for every one of its values, is a switch
    // that calls out only for lists and long texts.
    alignas(8) unsigned char m_bytes[23];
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
        if (tag <= InPlace)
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
    friend class JSONValue;
    using TextBlock = JSONValue::TextBlock;
    // Long: the slice's data, its block and its size; in place: the bytes, and their count at Tag.
    static constexpr size_t BlockAt = 8, SizeAt = 16, Tag = 23;
    static constexpr uint8_t Long = 0xFF;
    // A long key of a document as read, which holds no count of its own on its block.
    static constexpr uint8_t FrozenLong = 0xFE;
    bool isLong() const noexcept { return static_cast<uint8_t>(m_bytes[Tag]) > InPlace; }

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

template <> inline constexpr bool JSONRelocatable<JSONValue> = true;
template <> inline constexpr bool JSONRelocatable<JSONObject::Member> = true;

inline JSONValue::JSONValue() : m_bytes{}, m_store(Store::Null) {}
inline JSONValue::JSONValue(std::nullptr_t) : m_bytes{}, m_store(Store::Null) {}
inline JSONValue::JSONValue(const char* text) : JSONValue(std::string_view(text)) {}
inline JSONValue::JSONValue(std::string_view text) : m_bytes{}, m_store(Store::Null)
{
    setText(text, Store::String, Store::Shared, InPlaceString);
}
// The one copy of the text is then the value's: the given string is wiped as it goes, since it
// may be a secret a caller moved in.
inline JSONValue::JSONValue(std::string text) : JSONValue(std::string_view(text))
{
    if (!text.empty())
        explicit_bzero(text.data(), text.size());
}
inline JSONValue::JSONValue(Timestamp stamp) : m_bytes{}, m_store(Store::Time)
{
    static_assert(std::is_trivially_copyable_v<Timestamp> && sizeof(Timestamp) <= sizeof m_bytes);
    std::construct_at(reinterpret_cast<Timestamp*>(m_bytes), stamp);
}
inline JSONValue::JSONValue(Array elements) : m_store(Store::Array)
{
    static_assert(sizeof(Array) <= sizeof m_bytes && alignof(Array) <= 8);
    std::construct_at(reinterpret_cast<Array*>(m_bytes), std::move(elements));
}
inline JSONValue::JSONValue(JSONObject object) : m_store(Store::Object)
{
    static_assert(sizeof(JSONObject) <= sizeof m_bytes && alignof(JSONObject) <= 8);
    std::construct_at(reinterpret_cast<JSONObject*>(m_bytes), std::move(object));
}
inline JSONValue::JSONValue(const JSONValue& other) : m_store(Store::Null)
{
    copyFrom(other);
}
inline JSONValue::JSONValue(JSONValue&& other) noexcept
{
    relocateFrom(other);
}
inline JSONValue& JSONValue::operator=(const JSONValue& other)
{
    if (this != &other) {
        JSONValue copy(other);   // first: `other` may be a part of this value
        destroy();
        relocateFrom(copy);
    }
    return *this;
}
inline JSONValue& JSONValue::operator=(JSONValue&& other) noexcept
{
    if (this != &other) {
        JSONValue moved(std::move(other));   // first: `other` may be a part of this value
        destroy();
        relocateFrom(moved);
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

// Most values of a large tree are scalars with nothing to free: they are told apart here,
// inline, so that letting a tree go calls out only for its lists and long texts.
inline void JSONValue::freePayload(Store store) noexcept
{
    switch (store) {
    case Store::Bool:
    case Store::Number:
    case Store::String:
    case Store::Time:
    case Store::Null: return;
    case Store::Array:
    case Store::Object:
    case Store::Shared:
    case Store::SharedNumber: destroyHeld(store); return;
    case Store::FrozenShared:
    case Store::FrozenSharedNumber: return;
    }
}

template <std::same_as<bool> B> JSONValue::JSONValue(B flag) : m_bytes{}, m_store(Store::Bool)
{
    m_bytes[0] = flag;
}
template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
JSONValue::JSONValue(I number) : m_bytes{}
{
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    static_assert(sizeof(I) <= 8);   // 20 digits and a sign at most: in place
    setInPlace(buffer, static_cast<size_t>(end - buffer), Store::Number);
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

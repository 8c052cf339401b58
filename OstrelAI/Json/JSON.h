#pragma once
// The AI layer's own JSON value: every provider body, stream payload, tool argument and the
// stored AI configuration pass through it. `int` and `double` stay apart, objects keep their
// key order, and the writer is compact and decides the bytes sent to providers. Keys and texts
// compare by canonical equivalence (NFC); ASCII needs no normalising and takes a fast path.
// Plain values: any thread may build, read, parse and write them. Never mixed with the data
// model's JSONValue.

#include "OstrelPlatform/Bytes.h"

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::ai {

class JSON;
class JSONView;
namespace detail {
struct JSONReading;
} // namespace detail

class JSONObject {
public:
    struct Member;

    JSONObject();
    // Applied in order as by set(): a repeated key keeps its first position and its last value.
    JSONObject(std::initializer_list<std::pair<std::string, JSON>> pairs);
    explicit JSONObject(std::vector<std::pair<std::string, JSON>> pairs);
    JSONObject(const JSONObject& other);
    JSONObject(JSONObject&& other) noexcept;
    JSONObject& operator=(const JSONObject& other);
    JSONObject& operator=(JSONObject&& other) noexcept;
    ~JSONObject();

    // The members in key order, each key with the first spelling it was given.
    const std::vector<Member>& members() const { return m_members; }
    std::vector<std::string> keys() const;

    JSONView operator[](std::string_view key) const;
    const JSON* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // A new key goes to the end; a present key keeps its place and takes the value.
    void set(std::string_view key, JSON value);
    // Absent removes the key (the others keep their order); a missing key changes nothing.
    void set(std::string_view key, std::optional<JSON> value);
    void remove(std::string_view key);

    size_t count() const;
    bool isEmpty() const { return count() == 0; }
    JSON json() const&;
    JSON json() &&;

    // By the key-to-value maps only: member order does not matter.
    bool operator==(const JSONObject& other) const;

private:
    friend struct detail::JSONReading;
    struct Index;
    std::optional<size_t> position(std::string_view key) const;
    void appendIndexed(size_t position) const;

    std::vector<Member> m_members;
    // Large objects look keys up through a hash index built on first need.
    mutable std::unique_ptr<Index> m_index;
};

class JSON {
public:
    using Array = std::vector<JSON>;
    enum class Kind { Bool, Int, Double, String, Array, Object, Null };

    JSON() : m_value(Null{}) {}
    JSON(std::nullptr_t) : m_value(Null{}) {}
    JSON(bool value) : m_value(value) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    JSON(T value) : m_value(static_cast<int64_t>(value))
    {
    }
    JSON(double value) : m_value(value) {}
    JSON(std::string value) : m_value(std::move(value)) {}
    JSON(std::string_view value) : m_value(std::string(value)) {}
    JSON(const char* value) : m_value(std::string(value)) {}
    JSON(const std::optional<std::string>& value);
    JSON(Array value) : m_value(std::move(value)) {}
    JSON(JSONObject value) : m_value(std::move(value)) {}
    // An object built as JSONObject's pairs constructor builds it.
    JSON(std::initializer_list<std::pair<std::string, JSON>> pairs) : m_value(JSONObject(pairs)) {}

    static JSON array(std::initializer_list<JSON> items) { return JSON(Array(items)); }

    Kind kind() const { return static_cast<Kind>(m_value.index()); }

    // Reading: none of these fails; a kind mismatch gives the neutral answer.
    JSONView get(std::string_view key) const;
    JSONView operator[](std::string_view key) const;
    JSONView operator[](const char* key) const;
    JSONView at(int64_t index) const;
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    JSONView operator[](T index) const;

    std::optional<std::string> str() const;
    // The text of a string where it is, no copy; nullptr for every other kind.
    const std::string* stringPointer() const { return std::get_if<std::string>(&m_value); }
    const Array& items() const;
    const JSONObject* objectValue() const { return std::get_if<JSONObject>(&m_value); }
    std::optional<double> number() const;
    // An int as is; a finite double of magnitude below 9e18 truncated toward zero; else 0.
    int64_t longValue() const;
    // True only for a bool holding true.
    bool isTrue() const;
    bool isObject() const { return kind() == Kind::Object; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isNull() const { return kind() == Kind::Null; }
    bool isString() const { return kind() == Kind::String; }
    // The payload of the int case, or of the double case, and of no other: 3.0 gives no int
    // and 3 no double here (number() and longValue() read either).
    std::optional<int64_t> intCase() const;
    std::optional<double> doubleCase() const;

    // The compact text: no white space anywhere.
    std::string text() const;
    Bytes data() const;
    void write(std::string& out) const;
    static void writeString(std::string_view text, std::string& out);
    static std::string quote(std::string_view text);

    // Absent is the only failure report: empty input, any fault, trailing text, nesting of 200,
    // or a text whose tree would take more memory than TreeBytesPerTextByte bytes for each of
    // its bytes and TreeBytesAllowance (none does; the worst, lists of small values, take about
    // 20), counted as the tree is made, so a hostile text is refused before its tree is large.
    static std::optional<JSON> parse(std::string_view text);
    static std::optional<JSON> parse(ByteView bytes);
    static constexpr size_t TreeBytesPerTextByte = 24;
    static constexpr size_t TreeBytesAllowance = 1024 * 1024;
    // The same with the tree held to `treeBytes` instead, for a caller that knows a smaller bound.
    static std::optional<JSON> parse(ByteView bytes, size_t treeBytes);

    // Same case and equal payloads; `int` never equals `double`, NaN never equals itself,
    // texts by canonical equivalence, objects by their maps.
    bool operator==(const JSON& other) const;

    static constexpr size_t MaxDepth = 200;

private:
    struct Null {};
    std::variant<bool, int64_t, double, std::string, Array, JSONObject, Null> m_value;
};

struct JSONObject::Member {
    std::string key;
    JSON value;
    bool asciiKey = true;         // kept by the object, so ASCII look-ups compare bytes only
};

inline size_t JSONObject::count() const
{
    return m_members.size();
}

// A borrowed, possibly absent JSON value: what lookups give, so chained lookups never fail and
// never copy. It must not outlive the value it points into.
class JSONView {
public:
    JSONView() = default;
    JSONView(const JSON& value) : m_value(&value) {}
    explicit JSONView(const JSON* value) : m_value(value) {}

    bool isPresent() const { return m_value != nullptr; }
    explicit operator bool() const { return isPresent(); }
    const JSON* pointer() const { return m_value; }
    const JSON& operator*() const { return *m_value; }
    const JSON* operator->() const { return m_value; }
    // A copy of the value, or absent.
    std::optional<JSON> value() const;

    JSONView get(std::string_view key) const { return m_value ? m_value->get(key) : JSONView(); }
    JSONView operator[](std::string_view key) const { return get(key); }
    JSONView operator[](const char* key) const { return get(key); }
    JSONView at(int64_t index) const { return m_value ? m_value->at(index) : JSONView(); }
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    JSONView operator[](T index) const
    {
        return at(static_cast<int64_t>(index));
    }

    std::optional<std::string> str() const { return m_value ? m_value->str() : std::nullopt; }
    const std::string* stringPointer() const { return m_value ? m_value->stringPointer() : nullptr; }
    const JSON::Array& items() const;
    const JSONObject* objectValue() const { return m_value ? m_value->objectValue() : nullptr; }
    std::optional<double> number() const { return m_value ? m_value->number() : std::nullopt; }
    int64_t longValue() const { return m_value ? m_value->longValue() : 0; }
    bool isTrue() const { return m_value && m_value->isTrue(); }
    bool isObject() const { return m_value && m_value->isObject(); }
    bool isArray() const { return m_value && m_value->isArray(); }
    bool isNull() const { return m_value && m_value->isNull(); }
    bool isString() const { return m_value && m_value->isString(); }

private:
    const JSON* m_value = nullptr;
};

template <std::integral T>
    requires(!std::same_as<T, bool>)
JSONView JSON::operator[](T index) const
{
    return at(static_cast<int64_t>(index));
}

namespace Json {
    // `count` bytes from the system's secure random source as 2*count lower-case hex digits.
    std::string randomHex(size_t count);
} // namespace Json

} // namespace ostrel::ai

#include "OstrelAI/Json/JSON.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Unicode.h"
#include "OstrelPlatform/Utf8.h"

#include <cmath>
#include <functional>

namespace ostrel::ai {

namespace {

// Objects of up to this many members find keys by a linear scan; larger ones keep an index.
constexpr size_t LinearLimit = 8;

// Equal texts hash equally: ASCII is already in normal form, anything else is hashed as NFC.
uint64_t keyHash(std::string_view key)
{
    if (platform::Utf8::isAscii(key))
        return std::hash<std::string_view>{}(key);
    return std::hash<std::string>{}(platform::Unicode::nfc(key));
}

} // namespace

// Open addressing over member positions; a slot holds position + 1, 0 is empty. Built once an
// object passes LinearLimit members and kept up to date by every change, so reading never
// writes (const objects are shared between threads).
struct JSONObject::Index {
    std::vector<uint32_t> slots;
    std::vector<uint64_t> hashes;          // per member position

    void insert(size_t position, uint64_t hash)
    {
        if (hashes.size() <= position)
            hashes.resize(position + 1);
        hashes[position] = hash;
        if ((hashes.size() + 1) * 2 > slots.size())
            rehash();
        else
            place(position);
    }

    void place(size_t position)
    {
        const size_t mask = slots.size() - 1;
        for (size_t at = hashes[position] & mask;; at = (at + 1) & mask) {
            if (slots[at] == 0) {
                slots[at] = static_cast<uint32_t>(position + 1);
                return;
            }
        }
    }

    void rehash()
    {
        size_t size = 16;
        while (size < hashes.size() * 4)
            size *= 2;
        slots.assign(size, 0);
        for (size_t position = 0; position < hashes.size(); ++position)
            place(position);
    }

    template <class Same> std::optional<size_t> find(uint64_t hash, Same same) const
    {
        const size_t mask = slots.size() - 1;
        for (size_t at = hash & mask; slots[at] != 0; at = (at + 1) & mask) {
            const size_t position = slots[at] - 1;
            if (hashes[position] == hash && same(position))
                return position;
        }
        return std::nullopt;
    }
};

JSONObject::JSONObject() = default;

JSONObject::JSONObject(std::initializer_list<std::pair<std::string, JSON>> pairs)
{
    m_members.reserve(pairs.size());
    for (const auto& [key, value] : pairs)
        set(key, value);
}

JSONObject::JSONObject(std::vector<std::pair<std::string, JSON>> pairs)
{
    m_members.reserve(pairs.size());
    for (auto& [key, value] : pairs)
        set(key, std::move(value));
}

JSONObject::JSONObject(const JSONObject& other)
    : m_members(other.m_members), m_index(other.m_index ? std::make_unique<Index>(*other.m_index) : nullptr)
{
}

JSONObject::JSONObject(JSONObject&& other) noexcept = default;

JSONObject& JSONObject::operator=(const JSONObject& other)
{
    if (this != &other) {
        JSONObject copy(other);
        *this = std::move(copy);
    }
    return *this;
}

JSONObject& JSONObject::operator=(JSONObject&& other) noexcept = default;
JSONObject::~JSONObject() = default;

std::vector<std::string> JSONObject::keys() const
{
    std::vector<std::string> keys;
    keys.reserve(m_members.size());
    for (const auto& member : m_members)
        keys.push_back(member.key);
    return keys;
}

std::optional<size_t> JSONObject::position(std::string_view key) const
{
    if (m_index) {
        return m_index->find(keyHash(key), [&](size_t at) { return platform::Unicode::canonicallyEqual(m_members[at].key, key); });
    }
    const bool ascii = platform::Utf8::isAscii(key);
    for (size_t at = 0; at < m_members.size(); ++at) {
        const Member& candidate = m_members[at];
        if (candidate.key == key)
            return at;
        if (!(ascii && candidate.asciiKey) && platform::Unicode::canonicallyEqual(candidate.key, key))
            return at;
    }
    return std::nullopt;
}

void JSONObject::appendIndexed(size_t at) const
{
    if (m_index) {
        m_index->insert(at, keyHash(m_members[at].key));
    } else if (m_members.size() > LinearLimit) {
        m_index = std::make_unique<Index>();
        for (size_t position = 0; position < m_members.size(); ++position)
            m_index->insert(position, keyHash(m_members[position].key));
    }
}

const JSON* JSONObject::find(std::string_view key) const
{
    const auto at = position(key);
    return at ? &m_members[*at].value : nullptr;
}

JSONView JSONObject::operator[](std::string_view key) const
{
    return JSONView(find(key));
}

void JSONObject::set(std::string_view key, JSON value)
{
    if (const auto at = position(key)) {
        m_members[*at].value = std::move(value);
        return;
    }
    m_members.push_back(Member{std::string(key), std::move(value), platform::Utf8::isAscii(key)});
    appendIndexed(m_members.size() - 1);
}

void JSONObject::set(std::string_view key, std::optional<JSON> value)
{
    if (value)
        set(key, std::move(*value));
    else
        remove(key);
}

void JSONObject::remove(std::string_view key)
{
    const auto at = position(key);
    if (!at)
        return;
    m_members.erase(m_members.begin() + static_cast<std::ptrdiff_t>(*at));
    m_index.reset();
    if (m_members.size() > LinearLimit) {
        m_index = std::make_unique<Index>();
        for (size_t position = 0; position < m_members.size(); ++position)
            m_index->insert(position, keyHash(m_members[position].key));
    }
}

JSON JSONObject::json() const&
{
    return JSON(*this);
}

JSON JSONObject::json() &&
{
    return JSON(std::move(*this));
}

bool JSONObject::operator==(const JSONObject& other) const
{
    if (count() != other.count())
        return false;
    for (const auto& member : m_members) {
        const JSON* theirs = other.find(member.key);
        if (!theirs || !(member.value == *theirs))
            return false;
    }
    return true;
}

JSON::JSON(const std::optional<std::string>& value)
{
    if (value)
        m_value = *value;
    else
        m_value = Null{};
}

JSONView JSON::get(std::string_view key) const
{
    if (const auto* object = objectValue())
        return (*object)[key];
    return {};
}

JSONView JSON::operator[](std::string_view key) const
{
    return get(key);
}

JSONView JSON::operator[](const char* key) const
{
    return get(key);
}

JSONView JSON::at(int64_t index) const
{
    const auto* array = std::get_if<Array>(&m_value);
    if (!array || index < 0 || static_cast<uint64_t>(index) >= array->size())
        return {};
    return JSONView((*array)[static_cast<size_t>(index)]);
}

std::optional<std::string> JSON::str() const
{
    if (const auto* text = stringPointer())
        return *text;
    return std::nullopt;
}

const JSON::Array& JSON::items() const
{
    static const Array empty;
    const auto* array = std::get_if<Array>(&m_value);
    return array ? *array : empty;
}

std::optional<double> JSON::number() const
{
    if (const auto* value = std::get_if<double>(&m_value))
        return *value;
    if (const auto* value = std::get_if<int64_t>(&m_value))
        return static_cast<double>(*value);
    return std::nullopt;
}

int64_t JSON::longValue() const
{
    if (const auto* value = std::get_if<int64_t>(&m_value))
        return *value;
    if (const auto* value = std::get_if<double>(&m_value)) {
        if (std::isfinite(*value) && std::fabs(*value) < 9e18)
            return static_cast<int64_t>(std::trunc(*value));
    }
    return 0;
}

bool JSON::isTrue() const
{
    const auto* value = std::get_if<bool>(&m_value);
    return value && *value;
}

std::optional<int64_t> JSON::intCase() const
{
    if (const auto* value = std::get_if<int64_t>(&m_value))
        return *value;
    return std::nullopt;
}

std::optional<double> JSON::doubleCase() const
{
    if (const auto* value = std::get_if<double>(&m_value))
        return *value;
    return std::nullopt;
}

std::string JSON::text() const
{
    std::string out;
    write(out);
    return out;
}

Bytes JSON::data() const
{
    return toBytes(text());
}

std::string JSON::quote(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    writeString(text, out);
    return out;
}

std::optional<JSON> JSON::parse(std::string_view text)
{
    return parse(asBytes(text));
}

bool JSON::operator==(const JSON& other) const
{
    if (m_value.index() != other.m_value.index())
        return false;
    switch (kind()) {
    case Kind::Bool:
        return std::get<bool>(m_value) == std::get<bool>(other.m_value);
    case Kind::Int:
        return std::get<int64_t>(m_value) == std::get<int64_t>(other.m_value);
    case Kind::Double:
        return std::get<double>(m_value) == std::get<double>(other.m_value);
    case Kind::String:
        return platform::Unicode::canonicallyEqual(std::get<std::string>(m_value), std::get<std::string>(other.m_value));
    case Kind::Array:
        return std::get<Array>(m_value) == std::get<Array>(other.m_value);
    case Kind::Object:
        return std::get<JSONObject>(m_value) == std::get<JSONObject>(other.m_value);
    case Kind::Null:
        return true;
    }
    return false;
}

std::optional<JSON> JSONView::value() const
{
    if (!m_value)
        return std::nullopt;
    return *m_value;
}

const JSON::Array& JSONView::items() const
{
    static const JSON::Array empty;
    return m_value ? m_value->items() : empty;
}

namespace Json {

std::string randomHex(size_t count)
{
    return platform::Crypto::hexLower(platform::Crypto::randomBytes(count));
}

} // namespace Json

} // namespace ostrel::ai

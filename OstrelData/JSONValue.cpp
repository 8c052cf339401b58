#include "OstrelData/JSONValue.h"

#include "OstrelData/JSONDocument.h"

#include "OstrelPlatform/BlockPool.h"
#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrel::data {

namespace {

// The texts the reader and constructors make are valid JSON numbers, which from_chars reads
// whole. Beyond a double's range the value is an infinity or a zero, as a decimal reader gives.
std::optional<double> readDouble(std::string_view text)
{
    double value = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [end, error] = std::from_chars(first, last, value);
    if (end != last || text.empty())
        return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        const bool negative = text.front() == '-';
        const auto exponent = text.find_first_of("eE");
        const bool tiny = exponent != std::string_view::npos && exponent + 1 < text.size() && text[exponent + 1] == '-';
        if (tiny)
            return negative ? -0.0 : 0.0;
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (error != std::errc())
        return std::nullopt;
    return value;
}

std::optional<int64_t> plainInteger(std::string_view text)
{
    size_t start = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-'))
        start = 1;
    if (start == text.size())
        return std::nullopt;
    for (size_t i = start; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
    int64_t value = 0;
    // from_chars takes "-" but not "+".
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

// Under the address sanitizer the pool's mappings are heap blocks (see BlockPool.cpp).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool LargeRoomsFromHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool LargeRoomsFromHeap = true;
#else
constexpr bool LargeRoomsFromHeap = false;
#endif
#else
constexpr bool LargeRoomsFromHeap = false;
#endif

JSONListBlock* JSONListBlock::make()
{
    static_assert(sizeof(JSONListBlock) <= Header && alignof(JSONListBlock) <= 16);
    static_assert(Size == platform::BlockPool::BlockSize);
    auto* block = new (platform::BlockPool::take()) JSONListBlock;
    block->m_cursor = reinterpret_cast<char*>(block) + Header;
    block->m_limit = block->m_cursor + Capacity;
    return block;
}

void* JSONListBlock::takeRun(size_t bytes)
{
    static_assert(LargestRun == platform::BlockPool::RegionSize);
    return platform::BlockPool::take(runBytes(bytes) / Size);
}

void* JSONListBlock::takeLarge(size_t bytes)
{
    return platform::BlockPool::takeLarge(bytes);
}

void JSONListBlock::trimLarge(void* room, size_t used, size_t bytes) noexcept
{
    platform::BlockPool::trimLarge(room, used, bytes);
}

void JSONListBlock::takePending() noexcept
{
    if (JSONListBlock* block = std::exchange(t_pendingBlock, nullptr))
        drop(block, std::exchange(t_pendingLists, 0));
}

void JSONListBlock::giveRoomNow(void* room, size_t bytes) noexcept
{
    if (bytes <= Largest) {
        JSONListBlock* block = of(room);
        if (t_dropping == 0) {
            drop(block, 1);
        } else if (block == t_pendingBlock) {
            ++t_pendingLists;
        } else {
            takePending();
            t_pendingBlock = block;
            t_pendingLists = 1;
        }
    } else {
        giveOwn(room, bytes);
    }
}

namespace {

// Heap memory freed by the reader's lists since the heap was last trimmed: wide rows that did
// not fit the reader's blocks otherwise left their memory resident after their tree was gone.
std::atomic<size_t> freedHeapLists{0};
constexpr size_t TrimHeapAfter = 16 << 20;

} // namespace

void JSONListBlock::giveOwn(void* room, size_t bytes) noexcept
{
    if (isLarge(bytes)) {
        // Unmapped, its pages are the system's to clear; from the heap (under the sanitizer), ours.
        if (LargeRoomsFromHeap)
            wipeRoom(room, bytes);
        platform::BlockPool::giveLarge(room, bytes);
        return;
    }
    wipeRoom(room, bytes);
    if (isRun(bytes)) {
        platform::BlockPool::give(room, runBytes(bytes) / Size);
        return;
    }
    ::operator delete(room);
    if (freedHeapLists.fetch_add(bytes, std::memory_order_relaxed) + bytes >= TrimHeapAfter) {
        freedHeapLists.store(0, std::memory_order_relaxed);
        platform::BlockPool::trimHeapWhenIdle();
    }
}

void JSONListBlock::close(JSONListBlock* block) noexcept
{
    block->m_limit = block->m_cursor;   // the cursor stays where its lists end, for the wipe
    drop(block, Open - block->m_taken);
}

void JSONListBlock::drop(JSONListBlock* block, size_t lists) noexcept
{
    if (block->m_lists.fetch_sub(lists, std::memory_order_acq_rel) == lists) {
        char* const first = reinterpret_cast<char*>(block) + Header;
        const size_t used = static_cast<size_t>(block->m_cursor - first);
        block->~JSONListBlock();
        wipeRoom(first, used);
        platform::BlockPool::give(block);
    }
}

namespace {

// While a document larger than the caches goes, its blocks are cleared around them (below).
thread_local bool t_wipingLarge = false;
constexpr size_t LargeWipe = 128;   // blocks: 8 MiB

} // namespace

void JSONListBlock::wipeRoom(void* room, size_t bytes) noexcept
{
#if defined(__SSE2__)
    // A page or more of a document larger than the caches: cleared around them, since nothing
    // reads it before a later read writes it anew, and a cold block's lines need not be fetched
    // only to be cleared (twice the traffic, a tenth of a large dense document's read). A
    // smaller document's blocks are still in the cache, where plain stores are the cheaper.
    if (bytes >= 4096 && t_wipingLarge) {
        char* at = static_cast<char*>(room);
        char* const end = at + bytes;
        const size_t head = (16 - reinterpret_cast<uintptr_t>(at) % 16) % 16;
        explicit_bzero(at, head);
        at += head;
        const __m128i zero = _mm_setzero_si128();
        for (; end - at >= 64; at += 64) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(at), zero);
            _mm_stream_si128(reinterpret_cast<__m128i*>(at + 16), zero);
            _mm_stream_si128(reinterpret_cast<__m128i*>(at + 32), zero);
            _mm_stream_si128(reinterpret_cast<__m128i*>(at + 48), zero);
        }
        _mm_sfence();
        explicit_bzero(at, static_cast<size_t>(end - at));
        // The stores stand: the memory is taken to be read after them.
        asm volatile("" : : "r"(room) : "memory");
        return;
    }
#endif
    explicit_bzero(room, bytes);
}

JSONValue::JSONValue(double number) : m_bytes{}, m_store(Store::Null)
{
    if (!std::isfinite(number)) {
        setInPlace("0", 1, Store::Number);
        return;
    }
    if (std::round(number) == number && std::fabs(number) < 1e15) {
        *this = JSONValue(static_cast<int64_t>(number));
        return;
    }
    char buffer[40];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    std::string text(buffer, end);
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, ".0") == 0)
        text.resize(text.size() - 2);
    for (char& c : text)
        if (c == 'e')
            c = 'E';
    setText(text, Store::Number, Store::SharedNumber, InPlace);
}

JSONValue JSONValue::obj(std::initializer_list<std::pair<std::string, std::optional<JSONValue>>> pairs)
{
    JSONObject object;
    for (const auto& [key, value] : pairs)
        if (value)
            object.set(key, *value);
    return JSONValue(std::move(object));
}

void JSONValue::setText(std::string_view text, Store inPlace, Store shared, size_t held)
{
    if (text.size() <= held) {
        setInPlace(text.data(), text.size(), inPlace);
        return;
    }
    if (text.size() > MaxSlice)
        throw std::length_error("A JSON text is too long.");
    TextBlock* block = TextBlock::copy(text);
    setSlice(block->bytes(), text.size(), block, shared);
}

void JSONValue::copyFrom(const JSONValue& other)
{
    switch (other.m_store) {
    case Store::Array: std::construct_at(reinterpret_cast<Array*>(m_bytes), other.array()); break;
    case Store::Object: std::construct_at(reinterpret_cast<JSONObject*>(m_bytes), other.object()); break;
    case Store::Shared:
    case Store::SharedNumber:
    case Store::FrozenShared:
    case Store::FrozenSharedNumber: {
        // A copy is a block of its own, so that it is independent of the document.
        const std::string_view text = other.slice();
        TextBlock* block = TextBlock::copy(text);
        const bool number = other.m_store == Store::SharedNumber || other.m_store == Store::FrozenSharedNumber;
        setSlice(block->bytes(), text.size(), block, number ? Store::SharedNumber : Store::Shared);
        return;
    }
    default: std::memcpy(m_bytes, other.m_bytes, sizeof m_bytes); break;
    }
    m_store = other.m_store;
}

void JSONDocument::release() noexcept
{
    t_wipingLarge = lists.size() >= LargeWipe;
    for (const Lists& each : lists)
        JSONListBlock::release(each.block, each.lists);
    for (const Texts& each : texts)
        JSONValue::TextBlock::release(each.block, each.texts);
    for (const Room& each : rooms)
        JSONListBlock::giveOwn(each.room, each.bytes);
    t_wipingLarge = false;
    lists.clear();
    texts.clear();
    rooms.clear();
}

void JSONValue::thawTree(JSONValue& value) noexcept
{
    switch (value.m_store) {
    case Store::FrozenShared: value.m_store = Store::Shared; return;
    case Store::FrozenSharedNumber: value.m_store = Store::SharedNumber; return;
    case Store::Array: {
        Array& items = value.array();
        if (!(items.origin() & Array::Frozen))
            return;
        items.m_room &= ~Array::Frozen;
        for (JSONValue& item : items)
            thawTree(item);
        return;
    }
    case Store::Object: {
        JSONList<JSONObject::Member>& members = value.object().members;
        if (!(members.origin() & Array::Frozen))
            return;
        members.m_room &= ~Array::Frozen;
        for (JSONObject::Member& member : members) {
            if (static_cast<uint8_t>(member.key.m_bytes[JSONKey::Tag]) == JSONKey::FrozenLong)
                member.key.m_bytes[JSONKey::Tag] = static_cast<char>(JSONKey::Long);
            thawTree(member.value);
        }
        return;
    }
    default: return;
    }
}

void JSONValue::thaw()
{
    JSONDocument* held = document();
    // The root is its list again, frozen as the rest, and the whole tree is then thawed: each of
    // its values holds the counts the document held for it, and the document goes with nothing.
    if (m_store == Store::Array)
        array().m_room = static_cast<uint32_t>(array().capacity()) | held->rootOrigin;
    else
        object().members.m_room = static_cast<uint32_t>(object().members.capacity()) | held->rootOrigin;
    std::memset(m_bytes + DocumentAt, 0, 6);
    thawTree(*this);
    delete held;
}

void JSONValue::destroyHeld(Store store) noexcept
{
    if (isRoot(store)) [[unlikely]] {
        // A document as read goes at once: its values hold nothing of their own.
        JSONDocument* held = document();
        held->release();
        delete held;
        return;
    }
    switch (store) {
    case Store::Array:
        JSONListBlock::beginDrop();
        std::destroy_at(&array());
        JSONListBlock::endDrop();
        return;
    case Store::Object:
        JSONListBlock::beginDrop();
        std::destroy_at(&object());
        JSONListBlock::endDrop();
        return;
    case Store::Shared:
    case Store::SharedNumber: TextBlock::release(sliceBlock(), 1); return;
    default: return;
    }
}

JSONValue JSONValue::fromJson(const JSONValue& value)
{
    return value;
}

JSONValue::TextBlock* JSONValue::TextBlock::make(size_t& capacity, size_t texts, bool forReader)
{
    using platform::BlockPool::BlockSize;
    const size_t bytes = sizeof(TextBlock) + capacity;
    if (forReader && bytes <= platform::BlockPool::RegionSize) {
        const size_t blocks = (bytes + BlockSize - 1) / BlockSize;
        capacity = blocks * BlockSize - sizeof(TextBlock);
        return new (platform::BlockPool::take(blocks)) TextBlock{texts, static_cast<uint32_t>(blocks), 0};
    }
    return new (::operator new(bytes)) TextBlock{texts, 0, 0};
}

JSONValue::TextBlock* JSONValue::TextBlock::holding(std::string&& input, size_t texts)
{
    return new InputBlock{{texts, HoldsInput, 0}, std::move(input)};
}

void JSONValue::TextBlock::release(TextBlock* block, size_t texts) noexcept
{
    if (block->texts.fetch_sub(texts, std::memory_order_acq_rel) == texts) {
        const uint32_t blocks = block->blocks;
        if (blocks == HoldsInput) {
            // The caller gave the text up, so it is ours to wipe: it may hold secrets.
            auto* holder = static_cast<InputBlock*>(block);
            explicit_bzero(holder->input.data(), holder->input.size());
            delete holder;
        } else if (blocks) {
            // Kept for the next document rather than freed: its texts may be secrets. What lies
            // past the written part was never written since the pool's last wipe.
            explicit_bzero(block->bytes(), block->written);
            block->~TextBlock();
            platform::BlockPool::give(block, blocks);
        } else {
            // The reader's run too long for the pool holds texts as its blocks do.
            explicit_bzero(block->bytes(), block->written);
            block->~TextBlock();
            ::operator delete(block);
        }
    }
}

JSONValue::TextBlock* JSONValue::TextBlock::copy(std::string_view text)
{
    size_t capacity = text.size();
    TextBlock* block = make(capacity, 1, false);
    std::memcpy(block->bytes(), text.data(), text.size());
    block->written = text.size();
    return block;
}

JSONKey::JSONKey(std::string_view text) : m_bytes{}
{
    if (text.size() <= InPlace) {
        setInPlace(text.data(), text.size());
        return;
    }
    if (text.size() > UINT32_MAX)
        throw std::length_error("A JSON key is too long.");
    size_t capacity = text.size();
    TextBlock* block = TextBlock::make(capacity, 1, false);
    std::memcpy(block->bytes(), text.data(), text.size());
    *this = JSONKey(block->bytes(), text.size(), block);
}

JSONKey::JSONKey(const JSONKey& other) : m_bytes{}
{
    if (!other.isLong())
        std::memcpy(m_bytes, other.m_bytes, sizeof m_bytes);
    else
        *this = JSONKey(other.view());
}

void JSONKey::releaseLong() noexcept
{
    TextBlock* block;
    std::memcpy(&block, m_bytes + BlockAt, sizeof block);
    m_bytes[Tag] = 0;
    TextBlock::release(block, 1);
}

std::optional<std::string> JSONValue::stringValue() const
{
    switch (m_store) {
    case Store::String: return std::string(inPlace());
    case Store::Shared:
    case Store::FrozenShared: return std::string(slice());
    case Store::Time: return time().description();
    default: return std::nullopt;
    }
}

std::optional<std::string> JSONValue::takeString()
{
    if (m_store != Store::String && m_store != Store::Shared && m_store != Store::FrozenShared)
        return std::nullopt;
    const std::string_view view = stringView();
    std::string text(view);
    if (!view.empty())
        explicit_bzero(const_cast<char*>(view.data()), view.size());
    destroy();
    setInPlace("", 0, Store::String);
    return text;
}

std::optional<bool> JSONValue::boolValue() const
{
    if (m_store == Store::Bool)
        return m_bytes[0] != 0;
    return std::nullopt;
}

std::optional<std::string_view> JSONValue::numberText() const
{
    if (m_store == Store::Number)
        return inPlace();
    if (m_store == Store::SharedNumber || m_store == Store::FrozenSharedNumber)
        return slice();
    return std::nullopt;
}

std::optional<double> JSONValue::doubleValue() const
{
    const auto text = numberText();
    return text ? readDouble(*text) : std::nullopt;
}

std::optional<int64_t> JSONValue::intValue() const
{
    const auto text = numberText();
    if (!text)
        return std::nullopt;
    if (auto plain = plainInteger(*text))
        return plain;
    const auto value = readDouble(*text);
    if (value && std::round(*value) == *value && std::fabs(*value) < 9e15)
        return static_cast<int64_t>(*value);
    return std::nullopt;
}

const JSONValue* JSONValue::find(std::string_view key) const
{
    const JSONObject* object = objectValue();
    return object ? object->find(key) : nullptr;
}

const JSONObject& JSONValue::row() const
{
    if (const JSONObject* object = objectValue())
        return *object;
    throw ParseError("Expected a JSON object.");
}

std::string JSONValue::text() const
{
    std::string out;
    write(out);
    return out;
}

bool operator==(const JSONValue& a, const JSONValue& b)
{
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
    case JSONValue::Kind::String:
        return platform::Unicode::canonicallyEqual(a.stringView(), b.stringView());
    case JSONValue::Kind::Number:
        return a.numberText() == b.numberText();
    case JSONValue::Kind::Bool:
        return a.m_bytes[0] == b.m_bytes[0];
    case JSONValue::Kind::Time:
        return a.time() == b.time();
    case JSONValue::Kind::Array:
        return a.array() == b.array();
    case JSONValue::Kind::Object:
        return a.object() == b.object();
    case JSONValue::Kind::Null:
        return true;
    }
    return false;
}

// JSONObject

void JSONObject::set(std::string key, JSONValue value)
{
    for (auto& member : members) {
        if (platform::Unicode::canonicallyEqual(member.key, key)) {
            member.value = std::move(value);
            return;
        }
    }
    members.emplace_back(std::move(key), std::move(value));
}

const JSONValue* JSONObject::find(std::string_view key) const
{
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (platform::Unicode::canonicallyEqual(it->key, key))
            return &it->value;
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (platform::Text::equalsCaseInsensitive(it->key, key))
            return &it->value;
    return nullptr;
}

void JSONObject::put(std::string key, const char* value)
{
    set(std::move(key), JSONValue(value));
}

void JSONObject::put(std::string key, std::string value)
{
    set(std::move(key), JSONValue(std::move(value)));
}

void JSONObject::put(std::string key, std::string_view value)
{
    set(std::move(key), JSONValue(value));
}

void JSONObject::put(std::string key, double value)
{
    set(std::move(key), JSONValue(value));
}

void JSONObject::put(std::string key, const Guid& value)
{
    set(std::move(key), JSONValue(value.description()));
}

void JSONObject::put(std::string key, const Timestamp& value)
{
    set(std::move(key), JSONValue(value));
}

void JSONObject::put(std::string key, JSONValue value)
{
    set(std::move(key), std::move(value));
}

void JSONObject::put(std::string key, const std::vector<std::string>& values)
{
    JSONValue::Array array;
    array.reserve(values.size());
    for (const auto& value : values)
        array.emplace_back(value);
    set(std::move(key), JSONValue(std::move(array)));
}

std::string JSONObject::str(std::string_view key) const
{
    return optStr(key).value_or(std::string());
}

std::optional<std::string> JSONObject::optStr(std::string_view key) const
{
    const JSONValue* member = find(key);
    return member ? member->stringValue() : std::nullopt;
}

int64_t JSONObject::integer(std::string_view key, int64_t fallback) const
{
    return optInt(key).value_or(fallback);
}

std::optional<int64_t> JSONObject::optInt(std::string_view key) const
{
    const JSONValue* member = find(key);
    return member ? member->intValue() : std::nullopt;
}

int64_t JSONObject::int64(std::string_view key) const
{
    const JSONValue* member = find(key);
    return member ? member->int64Value().value_or(0) : 0;
}

bool JSONObject::boolean(std::string_view key, bool fallback) const
{
    const JSONValue* member = find(key);
    return member ? member->boolValue().value_or(fallback) : fallback;
}

double JSONObject::real(std::string_view key) const
{
    const JSONValue* member = find(key);
    return member ? member->doubleValue().value_or(0.0) : 0.0;
}

Guid JSONObject::guid(std::string_view key) const
{
    return optGuid(key).value_or(Guid::empty);
}

std::optional<Guid> JSONObject::optGuid(std::string_view key) const
{
    const auto text = optStr(key);
    return text ? Guid::parse(*text) : std::nullopt;
}

Timestamp JSONObject::time(std::string_view key) const
{
    return optTime(key).value_or(Timestamp::minValue);
}

std::optional<Timestamp> JSONObject::optTime(std::string_view key) const
{
    // A time member goes through its text too, so it reads exactly as it would after a
    // write and a read.
    const auto text = optStr(key);
    return text ? Timestamp::parse(*text) : std::nullopt;
}

std::vector<std::string> JSONObject::strings(std::string_view key) const
{
    std::vector<std::string> result;
    const JSONValue* member = find(key);
    const JSONValue::Array* array = member ? member->arrayValue() : nullptr;
    if (!array)
        return result;
    for (const auto& element : *array)
        if (auto text = element.stringValue())
            result.push_back(std::move(*text));
    return result;
}

std::optional<JSONValue> JSONObject::raw(std::string_view key) const
{
    const JSONValue* member = find(key);
    if (!member || member->isNull())
        return std::nullopt;
    return *member;
}

bool operator==(const JSONObject& a, const JSONObject& b)
{
    return a.members == b.members;
}

bool operator==(const JSONObject::Member& a, const JSONObject::Member& b)
{
    return platform::Unicode::canonicallyEqual(a.key, b.key) && a.value == b.value;
}

} // namespace ostrel::data

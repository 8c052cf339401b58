#include "OstrelSessions/Sftp/SftpWire.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace ostrel::sessions::SftpWire {

namespace {

enum : uint32_t {
    HasSize = 0x01,
    HasOwner = 0x02,
    HasPermissions = 0x04,
    HasTimes = 0x08,
    HasExtended = 0x80000000,
};

void putU32(uint8_t* at, uint32_t value)
{
    at[0] = uint8_t(value >> 24);
    at[1] = uint8_t(value >> 16);
    at[2] = uint8_t(value >> 8);
    at[3] = uint8_t(value);
}

} // namespace

std::string statusReason(uint32_t code)
{
    switch (code) {
    case 2:
    case 10: return "No such file or directory";
    case 3: return "Permission was refused";
    case 4: return "The server refused";
    case 8: return "The server does not support this";
    case 11: return "It already exists";
    case 12: return "The file system is read-only";
    case 14:
    case 15: return "The disk on the server is full";
    case 18: return "The directory is not empty";
    case 19: return "It is not a directory";
    default: return "The server refused (code " + std::to_string(code) + ")";
    }
}

RemoteFileEntry entryFrom(const Attributes& attributes, std::string name, std::string fullPath)
{
    const uint32_t mode = attributes.permissions.value_or(0);
    RemoteFileEntry entry;
    entry.name = std::move(name);
    entry.fullPath = std::move(fullPath);
    entry.isDirectory = attributes.permissions && (mode & 0170000) == 0040000;
    entry.isLink = attributes.permissions && (mode & 0170000) == 0120000;
    if (attributes.size)
        entry.size = int64_t(std::min<uint64_t>(*attributes.size, uint64_t(std::numeric_limits<int64_t>::max())));
    if (attributes.modifyTime)
        entry.modified = FileTime(std::chrono::duration<double>(double(*attributes.modifyTime)));
    if (attributes.uid && attributes.gid) {
        entry.owner = std::to_string(*attributes.uid);
        entry.group = std::to_string(*attributes.gid);
    }
    entry.permissions = int64_t(mode & 07777);
    return entry;
}

void Buffer::reserve(size_t capacity)
{
    if (capacity <= m_capacity)
        return;
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    if (m_size > 0)
        std::memcpy(bigger.get(), m_data.get(), m_size);
    m_data = std::move(bigger);
    m_capacity = capacity;
}

uint8_t* Buffer::grow(size_t count)
{
    if (m_size + count > m_capacity)
        reserve(std::max(m_size + count, m_capacity * 2));
    uint8_t* at = m_data.get() + m_size;
    m_size += count;
    return at;
}

void Buffer::resize(size_t size)
{
    if (size > m_size)
        grow(size - m_size);
    else
        m_size = size;
}

Writer::Writer(Buffer& out, uint8_t type, std::optional<uint32_t> id) : m_out(out), m_start(out.size())
{
    m_out.grow(4);
    *m_out.grow(1) = type;
    if (id)
        u32(*id);
}

Writer& Writer::u32(uint32_t value)
{
    putU32(m_out.grow(4), value);
    return *this;
}

Writer& Writer::u64(uint64_t value)
{
    u32(uint32_t(value >> 32));
    return u32(uint32_t(value));
}

Writer& Writer::string(std::string_view text)
{
    u32(uint32_t(text.size()));
    if (!text.empty())
        std::memcpy(m_out.grow(text.size()), text.data(), text.size());
    return *this;
}

Writer& Writer::attributes(const Attributes& attributes)
{
    uint32_t flags = 0;
    if (attributes.size)
        flags |= HasSize;
    if (attributes.uid && attributes.gid)
        flags |= HasOwner;
    if (attributes.permissions)
        flags |= HasPermissions;
    if (attributes.accessTime && attributes.modifyTime)
        flags |= HasTimes;
    u32(flags);
    if (flags & HasSize)
        u64(*attributes.size);
    if (flags & HasOwner)
        u32(*attributes.uid).u32(*attributes.gid);
    if (flags & HasPermissions)
        u32(*attributes.permissions);
    if (flags & HasTimes)
        u32(*attributes.accessTime).u32(*attributes.modifyTime);
    return *this;
}

uint8_t* Writer::reserveData(size_t size)
{
    m_dataLengthAt = m_out.size();
    m_reserved = size;
    m_hasData = true;
    m_out.grow(4 + size);
    return m_out.data() + m_dataLengthAt + 4;
}

void Writer::finish(std::optional<size_t> filled)
{
    if (m_hasData) {
        const size_t used = std::min(filled.value_or(m_reserved), m_reserved);
        m_out.resize(m_dataLengthAt + 4 + used);
        putU32(m_out.data() + m_dataLengthAt, uint32_t(used));
    }
    putU32(m_out.data() + m_start, uint32_t(m_out.size() - m_start - 4));
}

bool Reader::take(size_t size)
{
    if (!m_ok || m_bytes.size() - m_at < size) {
        m_ok = false;
        return false;
    }
    return true;
}

uint8_t Reader::u8()
{
    if (!take(1))
        return 0;
    return m_bytes[m_at++];
}

uint32_t Reader::u32()
{
    if (!take(4))
        return 0;
    const uint8_t* at = m_bytes.data() + m_at;
    m_at += 4;
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | uint32_t(at[3]);
}

uint64_t Reader::u64()
{
    const uint64_t high = u32();
    return high << 32 | u32();
}

std::string_view Reader::string()
{
    const uint32_t size = u32();
    if (!take(size))
        return {};
    std::string_view text(reinterpret_cast<const char*>(m_bytes.data() + m_at), size);
    m_at += size;
    return text;
}

Attributes Reader::attributes()
{
    Attributes out;
    const uint32_t flags = u32();
    if (flags & HasSize)
        out.size = u64();
    if (flags & HasOwner) {
        out.uid = u32();
        out.gid = u32();
    }
    if (flags & HasPermissions)
        out.permissions = u32();
    if (flags & HasTimes) {
        out.accessTime = u32();
        out.modifyTime = u32();
    }
    if (flags & HasExtended) {
        // Each pair is at least eight bytes, so a count the message cannot hold ends the loop.
        for (uint32_t count = u32(); count > 0 && m_ok; --count) {
            string();
            string();
        }
    }
    if (!m_ok)
        return {};
    return out;
}

} // namespace ostrel::sessions::SftpWire

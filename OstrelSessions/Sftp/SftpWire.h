#pragma once
// The SFTP protocol's messages, version 3 (draft-ietf-secsh-filexfer-02), as bytes: numbers are
// big-endian, strings carry a 32-bit length, every request after the first carries an id that
// its answer repeats. Writer builds one message in place at the end of a buffer, so a write
// request's data can be read straight into it; Reader takes one answer apart and never reads
// past its end, since the bytes come from the server.

#include "OstrelSessions/Sftp/RemoteFile.h"

#include "OstrelPlatform/Bytes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::sessions::SftpWire {

// Message types (section 3).
enum : uint8_t {
    Init = 1,
    Version = 2,
    Open = 3,
    Close = 4,
    Read = 5,
    Write = 6,
    Lstat = 7,
    Fstat = 8,
    Setstat = 9,
    Fsetstat = 10,
    Remove = 13,
    Stat = 17,
    Rename = 18,
    Status = 101,
    Handle = 102,
    Data = 103,
    Name = 104,
    Attrs = 105,
    Extended = 200,
    ExtendedReply = 201,
};

// Open flags (section 6.3).
enum : uint32_t {
    OpenRead = 0x01,
    OpenWrite = 0x02,
    OpenCreate = 0x08,
    OpenTruncate = 0x10,
    OpenExclusive = 0x20,
};

// Status codes (section 7).
enum : uint32_t {
    Ok = 0,
    EndOfFile = 1,
    NoSuchFile = 2,
    PermissionDenied = 3,
    Failure = 4,
    BadMessage = 5,
    OpUnsupported = 8,
};

// What a status code means, as the end of a sentence ("Permission was refused").
std::string statusReason(uint32_t code);

// Everything before a message's fields: its length, type and id.
constexpr size_t HeaderSize = 9;
// A DATA answer's header: the message header and the data's own length.
constexpr size_t DataHeaderSize = 13;

// File attributes (section 5); only the fields whose flag was set are there.
struct Attributes {
    std::optional<uint64_t> size;
    std::optional<uint32_t> uid, gid;
    std::optional<uint32_t> permissions;
    std::optional<uint32_t> accessTime, modifyTime;
};

// A growable buffer whose new room is not cleared first, since a write request's data is read
// straight into it.
class Buffer {
public:
    uint8_t* data() { return m_data.get(); }
    const uint8_t* data() const { return m_data.get(); }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    // `count` more bytes at the end, uncleared.
    uint8_t* grow(size_t count);
    void resize(size_t size);
    void clear() { m_size = 0; }
    void reserve(size_t capacity);

private:
    std::unique_ptr<uint8_t[]> m_data;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// The entry a listing shows for a file with these attributes.
RemoteFileEntry entryFrom(const Attributes& attributes, std::string name, std::string fullPath);

class Writer {
public:
    // Starts a message of `type` with `id` at the end of `out`; the INIT message has no id.
    Writer(Buffer& out, uint8_t type, std::optional<uint32_t> id);
    Writer& u32(uint32_t value);
    Writer& u64(uint64_t value);
    Writer& string(std::string_view text);
    Writer& attributes(const Attributes& attributes);
    // Room for `size` bytes written by the caller (a write request's data), after their length;
    // finish() takes the length of what was really filled.
    uint8_t* reserveData(size_t size);
    // Closes the message; `filled` is how much of the reserved data was written.
    void finish(std::optional<size_t> filled = std::nullopt);
    // Takes the message out again, as if it had never been started.
    void cancel() { m_out.resize(m_start); }

private:
    Buffer& m_out;
    size_t m_start;
    size_t m_dataLengthAt = 0;
    size_t m_reserved = 0;
    bool m_hasData = false;
};

class Reader {
public:
    explicit Reader(ByteView bytes) : m_bytes(bytes) {}
    uint8_t u8();
    uint32_t u32();
    uint64_t u64();
    std::string_view string();
    Attributes attributes();
    // False once anything was asked for that the message did not hold.
    bool ok() const { return m_ok; }
    bool atEnd() const { return m_at == m_bytes.size(); }

private:
    bool take(size_t size);

    ByteView m_bytes;
    size_t m_at = 0;
    bool m_ok = true;
};

} // namespace ostrel::sessions::SftpWire

#include "OstrelVault/Gzip.h"

#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace ostrel::vault {

namespace {

// Window bits 15 for a 32 KiB window, plus 16 for the gzip wrapper only.
constexpr int gzipWindowBits = 15 + 16;
constexpr int memoryLevel = 8;
constexpr size_t chunkSize = 65536;

bool fitsZlibCounters(size_t n)
{
    return n <= std::numeric_limits<uInt>::max();
}

// zlib's memory for inflating, wiped as it goes: its window holds the last of what was
// inflated. Each block is led by its size, in room that keeps the block's alignment.
constexpr size_t sizeRoom = alignof(std::max_align_t);

voidpf takeWiped(voidpf, uInt items, uInt size)
{
    const size_t bytes = static_cast<size_t>(items) * size;
    void* room = ::operator new(sizeRoom + bytes, std::nothrow);
    if (!room)
        return Z_NULL;
    *static_cast<size_t*>(room) = bytes;
    return static_cast<char*>(room) + sizeRoom;
}

void giveWiped(voidpf, voidpf block)
{
    char* room = static_cast<char*>(block) - sizeRoom;
    sodium_memzero(block, *reinterpret_cast<size_t*>(room));
    ::operator delete(room);
}

} // namespace

Bytes Gzip::compress(ByteView input, int level)
{
    if (!fitsZlibCounters(input.size()))
        return {};
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, gzipWindowBits, memoryLevel, Z_DEFAULT_STRATEGY)
        != Z_OK)
        return {};

    // The bound holds any output for this input, so one finishing call ends the stream.
    const uLong bound = deflateBound(&stream, static_cast<uLong>(input.size())) + 32;
    if (!fitsZlibCounters(bound)) {
        deflateEnd(&stream);
        return {};
    }
    Bytes output(bound, 0);
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    const int rc = deflate(&stream, Z_FINISH);
    output.resize(output.size() - stream.avail_out);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END)
        return {};
    return output;
}

Bytes Gzip::decompress(ByteView input, size_t limit)
{
    if (input.empty() || !fitsZlibCounters(input.size()))
        throw Failed();
    z_stream stream{};
    stream.zalloc = takeWiped;
    stream.zfree = giveWiped;
    if (inflateInit2(&stream, gzipWindowBits) != Z_OK)
        throw Failed();

    // What is inflated may be a secret (the vault's body): the buffer grows by hand, each
    // smaller one wiped before it goes, and a failure wipes what was inflated so far.
    Bytes result;
    struct End {
        z_stream& s;
        Bytes& out;
        ~End()
        {
            inflateEnd(&s);
            if (!out.empty())
                sodium_memzero(out.data(), out.size());
        }
    } end{stream, result};

    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    for (;;) {
        const size_t before = result.size();
        if (result.capacity() - before < chunkSize) {
            Bytes larger;
            larger.reserve(std::max(2 * result.capacity(), before + chunkSize));
            larger.assign(result.begin(), result.end());
            if (before)
                sodium_memzero(result.data(), before);
            result.swap(larger);
        }
        result.resize(before + chunkSize);
        stream.next_out = result.data() + before;
        stream.avail_out = static_cast<uInt>(chunkSize);
        const int rc = inflate(&stream, Z_NO_FLUSH);
        const size_t produced = chunkSize - stream.avail_out;
        result.resize(before + produced);
        if (result.size() > limit)
            throw Failed();
        if (rc == Z_STREAM_END) {
            Bytes done;
            done.swap(result);
            return done;
        }
        if (rc != Z_OK)
            throw Failed();
        if (produced == 0 && stream.avail_in == 0)
            throw Failed();   // the input ended before the stream did
    }
}

} // namespace ostrel::vault

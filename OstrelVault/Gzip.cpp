#include "OstrelVault/Gzip.h"

#include <zlib.h>

#include <cstdint>
#include <limits>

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
    if (inflateInit2(&stream, gzipWindowBits) != Z_OK)
        throw Failed();

    struct End {
        z_stream& s;
        ~End() { inflateEnd(&s); }
    } end{stream};

    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    Bytes result;
    for (;;) {
        const size_t before = result.size();
        result.resize(before + chunkSize);
        stream.next_out = result.data() + before;
        stream.avail_out = static_cast<uInt>(chunkSize);
        const int rc = inflate(&stream, Z_NO_FLUSH);
        const size_t produced = chunkSize - stream.avail_out;
        result.resize(before + produced);
        if (result.size() > limit)
            throw Failed();
        if (rc == Z_STREAM_END)
            return result;
        if (rc != Z_OK)
            throw Failed();
        if (produced == 0 && stream.avail_in == 0)
            throw Failed();   // the input ended before the stream did
    }
}

} // namespace ostrel::vault

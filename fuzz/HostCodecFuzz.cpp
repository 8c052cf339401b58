// Host lists read from a file or a QR code another computer made: any text gives hosts and
// problems, never more hosts than the cap; raw deflate is refused past its limit; and what
// parses exports to a text that reads back to the same hosts.

#include "FuzzSupport.h"

#include "OstrelTransfer/HostCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace ostrel::transfer;
    if (size < 1)
        return 0;
    const ostrel::ByteView bytes(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        constexpr size_t limit = 1 << 16;
        const auto inflated = HostCodec::inflateRaw(bytes, limit);
        if (const auto* out = std::get_if<ostrel::Bytes>(&inflated); out && out->size() > limit)
            __builtin_trap();
        return 0;
    }
    const HostParseResult read = HostCodec::parse(ostrel::fuzz::text(bytes.data(), bytes.size()));
    if (read.hosts.size() > HostCodec::maxHosts)
        __builtin_trap();
    if (!read.hosts.empty() && HostCodec::parse(HostCodec::exportText(read.hosts)).hosts != read.hosts)
        __builtin_trap();
    return 0;
}

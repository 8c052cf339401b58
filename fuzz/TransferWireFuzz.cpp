// What a peer sends during a LAN vault copy: length-prefixed frames, the two hello messages,
// the contents header and its chunks. Each reader either accepts or refuses with a transfer
// error; the first byte picks the reader.

#include "FuzzSupport.h"

#include "OstrelPairing/Contents.h"
#include "OstrelPairing/PipeStream.h"
#include "OstrelPairing/Wire.h"

using namespace ostrel;
using namespace ostrel::pairing;

namespace {

void frames(ByteView bytes)
{
    auto [writer, reader] = PipeStream::makePair();
    writer->write(bytes);
    writer->close();
    for (;;) {
        const Bytes body = Wire::readBody(*reader, Wire::maxFrameBody);
        if (body.empty() || body.size() > Wire::maxFrameBody)
            __builtin_trap();
    }
}

// The first payload is the header, each later one a chunk, the last the end.
void contents(ByteView bytes)
{
    if (bytes.size() < ContentsMeta::payloadLength)
        return;
    const ContentsMeta meta = ContentsMeta::parse(bytes.first(ContentsMeta::payloadLength));
    if (meta.totalLength <= 0 || meta.chunkSize < 1 || meta.chunkSize > 65536)
        __builtin_trap();
    if (ContentsMeta::parse(meta.toPayload()) != meta)
        __builtin_trap();
    Contents::Assembler assembler(meta);
    ByteView rest = bytes.subspan(ContentsMeta::payloadLength);
    while (rest.size() > 2) {
        const size_t length = std::min<size_t>(rest.size() - 2, size_t(rest[0]) << 8 | rest[1]);
        const ByteView payload = rest.subspan(2, length);
        rest = rest.subspan(2 + length);
        if (rest.empty()) {
            (void)assembler.finish(payload);
            return;
        }
        assembler.add(payload);
        if (assembler.received() > meta.totalLength)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const ByteView bytes(data + 1, size - 1);
    try {
        switch (data[0] % 5) {
        case 0:
            frames(bytes);
            break;
        case 1:
            (void)Handshake::parseHello(bytes);
            break;
        case 2:
            (void)Handshake::parseHelloOk(bytes);
            break;
        case 3:
            contents(bytes);
            break;
        default:
            (void)Contents::inspect(bytes);
            break;
        }
    } catch (const TransferException&) {
    }
    return 0;
}

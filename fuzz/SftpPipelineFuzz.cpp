// A server's answers on the copy channel, through the pipeline's own handling: the version and
// its extensions, answers matched by id in any order, DATA handed on piece by piece, answers
// split anywhere across reads. Requests 1 to 8 wait, READs among them with a data limit, some
// forgotten; an answered request may ask again, as a copy does. What must hold whatever the
// server sends: each request is answered at most once and never once forgotten, its data comes
// in order and within its limit, the answer counts what came, and once the channel has failed
// no handler runs. The input: one byte of what waits (its bits: which of 1-8 are READs, and the
// next bytes which are forgotten), one byte that chooses where reads split, then the stream.

#include "FuzzSupport.h"

#include "OstrelSessions/Sftp/SftpPipeline.h"

#include <map>

using namespace ostrel;
using namespace ostrel::sessions;

namespace {

struct Watched {
    bool read = false;
    bool forgotten = false;
    bool answered = false;
    size_t limit = 0;
    size_t received = 0;
};

struct Run {
    SftpPipeline pipeline;
    std::map<uint32_t, Watched> requests;

    void check(bool holds)
    {
        if (!holds)
            __builtin_trap();
    }

    void expect(uint32_t id, bool read, size_t limit)
    {
        requests[id] = {read, false, false, limit, 0};
        SftpPipeline::OnData onData;
        if (read)
            onData = [this, id](size_t at, ByteView piece) {
                Watched& watched = requests.at(id);
                check(!pipeline.failure() && !watched.forgotten && !watched.answered);
                check(at == watched.received && at + piece.size() <= watched.limit && !piece.empty());
                watched.received += piece.size();
            };
        pipeline.expect(id, [this, id](SftpPipeline::Answer& answer) { answered(id, answer); }, std::move(onData),
                        limit);
    }

    void answered(uint32_t id, SftpPipeline::Answer& answer)
    {
        Watched& watched = requests.at(id);
        check(!pipeline.failure() && !watched.forgotten && !watched.answered);
        watched.answered = true;
        if (answer.type == SftpWire::Data)
            check(answer.dataLength == watched.received && answer.dataLength <= watched.limit);
        // The fields a handler reads stay inside the answer.
        if (answer.type == SftpWire::Handle)
            (void)answer.fields.string();
        else if (answer.type == SftpWire::Name)
            for (uint32_t count = answer.fields.u32(), i = 0; answer.fields.ok() && i < count && i < 64; ++i) {
                (void)answer.fields.string();
                (void)answer.fields.string();
                (void)answer.fields.attributes();
            }
        // A copy answered asks again, up to a point.
        if (requests.size() < 64) {
            const uint32_t next = pipeline.nextId();
            expect(next, watched.read, watched.limit);
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    Run run;
    const uint8_t reads = data[0], forgotten = data[1], split = data[2];
    for (uint32_t id = 1; id <= 8; ++id) {
        const bool read = (reads >> (id - 1)) & 1;
        run.expect(run.pipeline.nextId(), read, read ? size_t(64) << (id % 4) : 0);
    }
    for (uint32_t id = 1; id <= 8; ++id)
        if ((forgotten >> (id - 1)) & 1) {
            run.pipeline.forget(id);
            run.requests.at(id).forgotten = true;
        }
    // Reads of 1 to 64 bytes, or the rest at once.
    ByteView stream(data + 3, size - 3);
    size_t piece = split == 0 ? stream.size() : size_t(split % 64) + 1;
    while (!stream.empty()) {
        const size_t count = std::min(piece, stream.size());
        run.pipeline.handleReceived(stream.first(count));
        stream = stream.subspan(count);
        piece = split == 0 ? stream.size() : (piece * 7 + split) % 64 + 1;
    }
    return 0;
}

#pragma once
// What a hostile or broken server answers, for the tests of the bounds a client keeps on what it
// reads: a streamed body that goes on far past any bound, and the peak of this process's
// resident memory, so a test can show what reading one cost.

#include "testsupport/HttpServer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace ostrel::testsupport {

struct SentBytes {
    std::atomic<uint64_t> count{0};
};

// A chunked 200 answer: `opening`, then `piece` over and over until the client goes. After
// `most` bytes it ends properly, so a client that keeps no bound reads a whole, huge answer and
// its test fails, instead of the machine running out of memory. By default an array that never
// closes, held open by spaces: a client without a bound fails on the bytes it kept, and no reader
// builds a tree of gigabytes from it on the way. `sent` counts what went out.
struct EndlessAnswer {
    std::string opening = "[";
    std::string piece = std::string(64, ' ');
    uint64_t most = uint64_t{64} << 20;
    std::shared_ptr<SentBytes> sent = std::make_shared<SentBytes>();

    HttpReply reply() const;
};

// This process's resident memory now, for what a read leaves held once it is over.
uint64_t residentBytes();

// The rise of this process's peak resident memory from the moment it was made.
class PeakMemory {
public:
    PeakMemory();                   // takes the peak back down to what is resident now
    uint64_t riseBytes() const;

private:
    uint64_t m_start = 0;
};

} // namespace ostrel::testsupport

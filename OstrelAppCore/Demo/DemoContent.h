#pragma once
// The demonstration's seed data and two generators of canned terminal output. The seed fills
// a new demo vault with one folder, three clients, three snippets and one favourite; the
// generators (a long coloured directory listing and the frames of a process monitor) feed the
// renderer benchmark and do not depend on the demo switch.

#include <string>

namespace ostrel::core {

class Workspace;

namespace DemoContent {
    // Fills the freshly opened demo vault. Every step that fails is skipped; it never throws.
    // Main thread, like every workspace operation.
    void seed(Workspace& workspace);
    // 400 listing lines, each ending "\r\n". Pure.
    std::string listingChunk();
    // One whole screen of a process monitor drawn with cursor addressing, for a terminal of
    // `cols` by `rows` cells at frame `tick`. Negative values count as 0. Pure.
    std::string fullScreenFrame(int cols, int rows, int tick);
} // namespace DemoContent

} // namespace ostrel::core

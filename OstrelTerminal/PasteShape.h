#pragma once
// What an unbracketed paste would do where the program reads it as typed: each line it ends
// runs, and a control character acts as its key. The view asks before such a paste.

#include <cstdint>
#include <string_view>

namespace ostrel::terminal::KeyEncoder {

struct PasteShape {
    int64_t lines = 0;       // lines of text; a last line break adds none
    bool controls = false;   // C0 controls but TAB and line ends, DEL, C1 as UTF-8
    int64_t breaks = 0;      // line ends: each runs the line before it
    // A line break (one line that ends in one runs as surely as two), several lines, or a
    // control: worth a question where nothing brackets it.
    bool risky() const { return breaks > 0 || lines > 1 || controls; }
};

PasteShape pasteShape(std::string_view text);

} // namespace ostrel::terminal::KeyEncoder

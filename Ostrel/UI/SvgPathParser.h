#pragma once
// Path texts in the SVG path-data syntax, read into moves, lines, curves and closes, with no
// image files. A small reader for the application's own built-in texts: it knows every command
// of the grammar (arcs become cubic curves of at most a quarter turn each), stops quietly at
// the first thing it cannot read and keeps what it drew up to there. One forward pass, no
// tokenizer, no regular expressions: marks are parsed each time they are laid out. Qt-free.

#include <string_view>
#include <vector>

namespace ostrel::app {

struct SvgPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const SvgPoint&, const SvgPoint&) = default;
};

struct SvgPathElement {
    enum class Kind { move, line, quad, cubic, close };
    Kind kind = Kind::move;
    // move and line: [0] the point; quad: [0] control, [1] end; cubic: [0], [1] controls, [2] end.
    SvgPoint points[3];
    friend bool operator==(const SvgPathElement&, const SvgPathElement&) = default;
};

struct SvgPath {
    std::vector<SvgPathElement> elements;
};

namespace SvgPathParser {
    // UTF-8 text; never fails: what it cannot read ends the path there.
    SvgPath parse(std::string_view text);
} // namespace SvgPathParser

} // namespace ostrel::app

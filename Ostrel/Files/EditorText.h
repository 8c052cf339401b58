#pragma once
// The line ends of a file in the text editor. The editor works on LF text; a file goes back
// with CR LF only when CR LF ends more of its lines than a bare LF does, so one stray CR LF
// never turns a whole script or configuration file into CR LF. A CR that ends no line (not
// before an LF) is text and stays as it is: the editing area would take it for a line break,
// so it is shown there as a visible mark and written back as CR. The mark is U+240D, or, in a
// file that already holds it, the first private-use character the file does not hold, so
// every byte of the file comes back as it was.

#include <string>
#include <string_view>

namespace ostrel::app {

namespace EditorText {
    inline constexpr const char* loneCrMark = "\u240D";

    struct Style {
        bool crlf = false;        // written back with CR LF
        std::string mark = loneCrMark;   // what a lone CR is shown as; never in the file itself
        bool operator==(const Style&) const = default;
    };
    Style styleOf(std::string_view text);
    // Every CR LF becomes LF; a lone CR the mark when the style says so.
    std::string forEditing(std::string_view text, Style style);
    std::string forWriting(std::string_view text, Style style);
} // namespace EditorText

} // namespace ostrel::app

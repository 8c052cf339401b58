#pragma once
// The desktop's clipboard as the models see it: plain text in, plain text out. The
// application's is Qt's; tests may put a stand-in in its place. Main thread.

#include <functional>
#include <string>

namespace ostrel::app {

namespace Pasteboard {
    // Replaces what the clipboard holds with `text`.
    void copy(const std::string& text);
    // Seam: an empty function restores the desktop's clipboard.
    void setCopier(std::function<void(const std::string&)> copier);
} // namespace Pasteboard

} // namespace ostrel::app

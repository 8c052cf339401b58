#pragma once
// What the desktop does for the application: opening a web address with the person's
// browser, the clipboard for a secret, and asking for the person's attention.

#include <chrono>
#include <string>

namespace ostrel::app::Desktop {

// Opens an https address (or an http one to this computer's loopback address, where a backend
// under test lives) with the desktop's handler; any other text is ignored.
void openAddress(const std::string& address);

// Opens a page of our own ("file://" and its path) with the desktop's opener, xdg-open.
void openLocalPage(const std::string& fileAddress);

// Puts `text` on the clipboard marked as a secret for clipboard managers, and clears it after
// `clearAfter` if the clipboard still holds it. Main thread.
void copySecret(const std::string& text, std::chrono::milliseconds clearAfter = std::chrono::seconds(60));

// Marks the application's windows (the task bar entry flashes) until the person turns to it:
// a question from a phone or another program waits here. Main thread.
void requestAttention();

} // namespace ostrel::app::Desktop

#pragma once
// The owner check before a remembered sign-in is resumed, under the name the sign-in window
// knows it by. On Linux it is the login password through PAM (service "ostrel"); there is no
// biometry, so the window words it as the computer's password. A blocking call for a worker:
// PAM's prompts are dialogs on the main thread.

#include <string>

namespace ostrel::app::TouchID {

// Cancelled: the person dismissed the password dialog; nothing was checked.
enum class Result { Ok, Failed, Cancelled, Unavailable };

// `reason` leads the password dialog ("unlock Ostrel").
Result verify(const std::string& reason);

} // namespace ostrel::app::TouchID

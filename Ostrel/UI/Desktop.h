#pragma once
// What the desktop does for the application: opening a web address with the person's
// browser, the clipboard for a secret, and asking for the person's attention.
//
// Every address reaches the browser through this file (scripts/tests/browser-open-test refuses
// the toolkit's opener and xdg-open anywhere else). The opener's command line is open to every
// account on this computer (/proc), so an address with a query, a fragment or a user name,
// where secrets travel (a sign-in's state and code challenge), never goes on it: it reaches the
// browser through a private page of ours (SignInPage) that forwards to it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::app {

class SignInPage;

namespace Desktop {

// Whether `address` has a query, a fragment or a user name: the parts where a secret may travel.
bool carriesSecrets(const std::string& address);

// Opens an https address (or an http one to this computer's loopback address, where a backend
// under test lives) with the desktop's handler; any other text is ignored. One that carries
// secrets goes through a page of ours, removed a few minutes later (the browser has read it
// by then) or when Ostrel ends.
void openAddress(const std::string& address);

// Opens a sign-in's address (one Ostrel or a plan program made, with its state and challenge)
// through a page of ours that stays until the returned object goes: the sign-in holds it until
// it ends. Nothing when the address is refused or the page could not be written.
std::unique_ptr<SignInPage> openSignIn(const std::string& address);

// Opens a page or folder of our own ("file://" and its path) with the desktop's opener, xdg-open.
void openLocalPage(const std::string& fileAddress);

// Opens `target` (an address, or a path of this computer) with the desktop's opener and watches
// it to its end: `failed` runs on the main thread when no opener could show it.
void openWatched(const std::string& target, std::function<void()> failed);

// Starts `program` (a browser's, from its desktop entry `desktopId`; xdg-open when none) on
// `address` through no shell, without waiting for it; one that carries secrets goes through a
// page of ours that the browser can read. False when it could not be started.
bool openInBrowser(const std::optional<std::string>& program, const std::string& address,
                   const std::optional<std::string>& desktopId);

// Puts `text` on the clipboard marked as a secret for clipboard managers, and clears it after
// `clearAfter` if the clipboard still holds it. Main thread.
void copySecret(const std::string& text, std::chrono::milliseconds clearAfter = std::chrono::seconds(60));

// Marks the application's windows (the task bar entry flashes) until the person turns to it:
// a question from a phone or another program waits here. Main thread.
void requestAttention();

} // namespace Desktop

} // namespace ostrel::app
